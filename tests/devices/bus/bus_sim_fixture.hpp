#pragma once

// Tests against the simulated bus controller: the sim backend selected in-process, the
// simulator emptied, set to answer at once and to log traffic, whatever VELTRA_FTDI_BACKEND says.

#include "devices/bus/bus_client.hpp"
#include "devices/bus/bus_simulator.hpp"
#include "devices/bus/ftd2xx_backend.hpp"

#include <gtest/gtest.h>
#include <map>

namespace bus_test {

namespace sim = QTX::usb::sim;
using QTX::usb::BusClient;

class SimBus : public ::testing::Test {
protected:
    void SetUp() override {
        QTX::usb::d2xx::select_backend(QTX::usb::d2xx::backend_kind::sim);
        reset_simulator();
    }

    // No devices, immediate answers, and a traffic log that records.
    void reset_simulator() {
        simulator.reset();
        simulator.set_traffic_log(true);
    }
    void TearDown() override { simulator.reset(); }

    // A controller with `count` nodes (ids 0.., alternating chains) of one hardware version.
    sim::sim_controller& add_suit(int count, int hardware_version = 15,
                                  std::int32_t device_flags = 0) {
        sim::sim_controller& c = simulator.add_controller();
        for (int i = 0; i < count; ++i) {
            c.add_node(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i % 2),
                       hardware_version, device_flags);
        }
        return c;
    }

    // Connects and enumerates; the traffic log starts empty afterwards.
    void connect(BusClient& client, int index = 0) {
        ASSERT_TRUE(client.connect(index));
        BusClient::node_list nodes;
        client.enumerate(nodes);
        simulator.clear_traffic();
    }

    // The same settings for every node of controller 0.
    std::map<std::uint64_t, imu_settings_t> settings_for_all(std::int32_t channel_flags,
                                                             std::int32_t device_flags = 0,
                                                             int hardware_version = 15) {
        std::map<std::uint64_t, imu_settings_t> out;
        for (const auto& node : simulator.controller(0).nodes) {
            imu_settings_t s;
            imu_settings_init(&s);
            imu_settings_init_version(&s, hardware_version);
            s.channel_flags = channel_flags;
            s.device_flags = device_flags;
            out[node.id] = s;
        }
        return out;
    }

    sim::bus_simulator& simulator = sim::simulator();
};

} // namespace bus_test
