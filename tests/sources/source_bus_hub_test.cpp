// Another unit end to end: a configuration naming a remote unit (the emulator) connects through
// the connector, streams through the reader and the pipeline, and complete frames reach the hub.
#include "sources/connector/connector.hpp"
#include "sources/source_bus_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace source_bus_test;
using QTX::veltra::configuration_node_value;
using QTX::veltra::connector;
using QTX::veltra::shared_data;

TEST(RemoteUnitIntoHub, FramesReachTheHub) {
    auto hub = make_hub();
    remote_unit_emulator unit(unit_options(hub));
    const std::string remote = "bus://127.0.0.1";
    ASSERT_TRUE(hub->load_configuration_string(
        R"({"type": "node", "id": "default", "items": [
  {"type": "node", "id": "Remote", "source": ")" +
            remote + ":port=" + std::to_string(unit.port()) + R"(", "bus": true},
  {"type": "node", "id": "Left", "source": ")" +
            remote + R"(/Node01", "parent": "Remote"},
  {"type": "node", "id": "Right", "source": ")" +
            remote + R"(/Node02", "parent": "Remote"}]})",
        false));

    connector sources(hub);
    configuration_node_value value;
    ASSERT_TRUE(hub->get_configuration("Remote", value));
    ASSERT_TRUE(sources.open(value));
    ASSERT_TRUE(sources.is_connected("Remote"));
    ASSERT_TRUE(sources.start("Remote"));

    // Every published frame holds both nodes with the values the unit sent (the first node's
    // sample counts 100 below the second's, value by value).
    int seen = 0;
    EXPECT_TRUE(source_test::wait_for([&] {
        shared_data::frame_map frame;
        if (!hub->get_all(frame, std::chrono::seconds(1))) {
            return false;
        }
        const auto left = frame.find(hub->get_channel_key("Left", false));
        const auto right = frame.find(hub->get_channel_key("Right", false));
        if (left == frame.end() || right == frame.end() || (left->second.flags & 0x1) == 0) {
            return false;
        }
        EXPECT_EQ(right->second.values[15] - left->second.values[15], 100);
        return ++seen >= 20;
    }));
    EXPECT_TRUE(sources.stop("Remote"));
    ASSERT_TRUE(unit.wait_for_command("stop", 10s));
    EXPECT_TRUE(sources.close("Remote"));
    EXPECT_TRUE(unit.wait_for_command("close", 10s));
    EXPECT_FALSE(hub->is_connected("Remote"));
}

} // namespace
