// The per-frame pipeline behind the simulated bus controller, publishing into the real hub.
#include "devices/bus/bus_sim_fixture.hpp"
#include "devices/pipeline/pipeline.hpp"
#include "devices/pipeline/pipeline_channels.hpp"
#include "foundation/public.hpp"
#include "hub_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace hub_test;
using QTX::usb::BusClient;
using QTX::veltra::pipeline;
using namespace QTX::veltra; // channel bits and slots

// Adds nothing to the simulated bus; it only gives these tests a suite name of their own.
class PipelineIntoHub : public bus_test::SimBus {};

TEST_F(PipelineIntoHub, OrientedFramesReachListenersComplete) {
    add_suit(6);
    BusClient client;
    connect(client);
    auto settings = settings_for_all(imu_channel_raw);

    // The hub names the channels: the controller is a bus node (never awaited), each sensor an
    // active channel. The pipeline speaks the hub's keys.
    std::vector<frame_map> published;
    // The listener appends to `published` without a lock, and the test reads it between writes,
    // which relies on frames being delivered before write_frame returns.
    auto hub = make_hub();
    hub->connect_listener([&](const frame_map& f) { published.push_back(f); });
    const auto source_key = hub->register_channel(QTX::veltra::Public::NameBus, false);
    std::vector<std::uint64_t> device_ids;
    std::vector<unsigned long> keys;
    std::vector<imu_settings_t> records;
    for (auto& [id, s] : settings) {
        s.gravity[1] = 1;
        s.magnetic[0] = 20;
        s.magnetic[1] = 45;
        // Unit scale, no offset, on every sensor axis.
        for (int i = 0; i < 3 * imu_calibrate_block; i += 2) {
            s.calibrate[i] = 0;
            s.calibrate[i + 1] = 1;
        }
        // The three lists are filled in step: index i stands for the same sensor in device_ids,
        // keys and records, and write_one depends on that.
        device_ids.push_back(id);
        keys.push_back(hub->register_channel("Sensor" + std::to_string(id), true));
        records.push_back(s);
    }
    ASSERT_TRUE(client.start(settings));

    pipeline p(source_key, hub);
    ASSERT_TRUE(p.open(keys, records));
    // Can be read only once open has set up the states. The first sensor's count stands for all of
    // them.
    const std::uint32_t warmup = p.states[0].warmup;
    BusClient::frame_type decoded;
    std::vector<node_t> nodes(keys.size());
    // Moves one device frame into the hub, from the controller's device ids to the order of
    // `keys`. A failed ASSERT leaves only this lambda, so the loops that call it go on.
    auto write_one = [&] {
        ASSERT_TRUE(client.read_frame(decoded));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            nodes[i] = decoded.at(device_ids[i]);
        }
        ASSERT_TRUE(p.write_frame(nodes, {})) << "the hub refused a frame";
    };
    for (std::uint32_t i = 0; i < warmup; ++i) {
        write_one();
    }
    // During the warm-up write_frame succeeds without anything reaching the listeners.
    EXPECT_TRUE(published.empty()) << "published during the warm-up";
    const int frames = 20;
    // The two clock readings enclose the writes, so the system time in the last frame must lie
    // between them.
    const double before = hub->get_connect_time();
    for (int i = 0; i < frames; ++i) {
        write_one();
    }
    const double after = hub->get_connect_time();
    ASSERT_EQ(published.size(), static_cast<std::size_t>(frames)) << "every device frame completes";

    const auto& last = published.back();
    // One node for each sensor, and one more for the controller.
    ASSERT_EQ(last.size(), keys.size() + 1);
    const node_t& source = last.at(source_key);
    EXPECT_FALSE(source.active);
    EXPECT_EQ(source.flags & (kChannelDt | kChannelTimestamp | kChannelSystime),
              kChannelDt | kChannelTimestamp | kChannelSystime);
    EXPECT_GE(source.values[kSlotSystime], before) << "system time is not the hub's connect clock";
    EXPECT_LE(source.values[kSlotSystime], after);
    for (const auto key : keys) {
        const node_t& n = last.at(key);
        EXPECT_TRUE(n.active);
        // Other flags are masked out and may be set. The literal 0x8 is the bit the fixture calls
        // kEuler.
        EXPECT_EQ(n.flags & (kChannelGq | kChannelLq | 0x8), 0u | kChannelGq | kChannelLq | 0x8)
            << key;
        const double* q = &n.values[kSlotGq];
        // The squared length of the quaternion is compared with 1, which needs no square root.
        EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1, 1e-9) << key;
    }
    ASSERT_TRUE(client.stop());
    ASSERT_TRUE(p.close(records));
}

} // namespace
