// The device sources end to end without hardware: a configuration naming the simulated bus
// controller, or the simulated serial sensor, connects through the connector, streams through
// the reader and the pipeline, and complete frames reach the hub.

#include "devices/bus/bus_sim_fixture.hpp"
#include "devices/serial/serial_enumerate.hpp"
#include "devices/serial/serial_simulator.hpp"
#include "sources/connector/connector.hpp"
#include "sources/source_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace source_test;
using QTX::veltra::configuration_node_value;
using QTX::veltra::connector;

// Counts the published frames in which every listed node carries an orientation, until `want`
// were seen or the bound passed.
int count_frames(shared_data& hub, const std::vector<std::string>& ids, int want) {
    int seen = 0;
    wait_for([&] {
        shared_data::frame_map frame;
        if (hub.get_all(frame, std::chrono::seconds(1))) {
            bool every = true;
            for (const auto& id : ids) {
                const auto found = frame.find(hub.get_channel_key(id, false));
                every = every && found != frame.end() && (found->second.flags & 0x1) != 0;
            }
            seen += every ? 1 : 0;
        }
        return seen >= want;
    });
    return seen;
}

void stream(shared_data& hub, const std::string& id, const std::vector<std::string>& nodes) {
    connector sources(std::shared_ptr<shared_data>(&hub, [](shared_data*) {}));
    configuration_node_value value;
    ASSERT_TRUE(hub.get_configuration(id, value));
    ASSERT_TRUE(sources.open(value));
    ASSERT_TRUE(sources.is_connected(id));
    ASSERT_TRUE(sources.start(id));
    EXPECT_EQ(count_frames(hub, nodes, 20), 20);
    EXPECT_TRUE(sources.stop(id));
    EXPECT_TRUE(sources.close(id));
    EXPECT_FALSE(hub.is_connected(id));
}

class BusControllerIntoHub : public bus_test::SimBus {};

TEST_F(BusControllerIntoHub, FusedFramesReachTheHub) {
    add_suit(3, 15);
    auto hub = make_hub();
    ASSERT_TRUE(hub->load_configuration_string(
        R"({"type": "node", "id": "default", "items": [
  {"type": "node", "id": "Bus", "source": "serial://Bus", "bus": true},
  {"type": "node", "id": "Node01", "source": "serial://Bus/Node01", "parent": "Bus"},
  {"type": "node", "id": "Node02", "source": "serial://Bus/Node02", "parent": "Bus"},
  {"type": "node", "id": "Node03", "source": "serial://Bus/Node03", "parent": "Bus"}]})",
        false));
    stream(*hub, "Bus", {"Node01", "Node02", "Node03"});
    // What the reader learned of the device went into the nodes.
    configuration_node_value node;
    ASSERT_TRUE(hub->get_configuration("Node02", node));
    EXPECT_EQ(node.get().node_version, 15);
    EXPECT_NE(node.get().flags & 0x2u, 0u) << "device memories were read";
    EXPECT_FALSE(simulator.controller(0).open);
}

// Points the serial device folder elsewhere while it lives.
struct device_folder {
    explicit device_folder(const fs::path& folder) { QTX::usb::set_device_directory(folder); }
    ~device_folder() { QTX::usb::set_device_directory(saved); }
    const std::string saved = QTX::usb::device_directory();
};

TEST(SerialSensorIntoHub, FusedFramesReachTheHub) {
    hub_test::temp_folder folder;
    const device_folder devices(folder.path());
    QTX::usb::test::device_script script;
    std::string name_field = "imuABC-4DEFG";
    name_field.resize(16, '\0');
    std::vector<float> values(25, 0.0f);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        values[2 * axis + 1] = 1.0f / 16384; // accelerometer scale: counts to g
        values[12 + 2 * axis + 1] = 1.0f;
        values[18 + 2 * axis + 1] = 1.0f / 16.4f;
    }
    values[24] = 0.01f;
    script.record = QTX::usb::test::make_record(name_field, values, values);
    script.packets = {QTX::usb::test::pack_words({0, 16384, 0, 300, 200, -100, 3, -2, 1, 0})};
    QTX::usb::test::serial_simulator device(script);
    fs::create_symlink(device.path(), folder.path() / "ttyUSB3");

    auto hub = make_hub();
    ASSERT_TRUE(hub->load_configuration_string(
        R"({"type": "node", "id": "default", "items": [
  {"type": "node", "id": "Sensor", "source": "usb://sens40:ttyUSB3"}]})",
        false));
    stream(*hub, "Sensor", {"Sensor"});
}

} // namespace
