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

// "Remote", a unit at 127.0.0.1 on the port, with "Left" and "Right" its Node01 and Node02.
bool load_remote(shared_data& hub, int port) {
    const std::string remote = "bus://127.0.0.1";
    return hub.load_configuration_string(
        R"({"type": "node", "id": "default", "items": [
  {"type": "node", "id": "Remote", "source": ")" +
            remote + ":port=" + std::to_string(port) + R"(", "bus": true},
  {"type": "node", "id": "Left", "source": ")" +
            remote + R"(/Node01", "parent": "Remote"},
  {"type": "node", "id": "Right", "source": ")" +
            remote + R"(/Node02", "parent": "Remote"}]})",
        false);
}

TEST(RemoteUnitIntoHub, FramesReachTheHub) {
    auto hub = make_session_hub();
    remote_unit_emulator unit(unit_options(hub));
    ASSERT_TRUE(load_remote(*hub, unit.port()));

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

// The reader's line for a failed connect stays as it was; the line before it says why.
TEST(RemoteUnitIntoHub, AFailedConnectSaysWhyBeforeTheReadersLine) {
    auto hub = make_session_hub();
    auto options = unit_options(hub);
    options.error_on["connect"] = "unit busy";
    remote_unit_emulator unit(options);
    ASSERT_TRUE(load_remote(*hub, unit.port()));
    log_capture log;
    connector sources(hub);
    configuration_node_value value;
    ASSERT_TRUE(hub->get_configuration("Remote", value));
    ASSERT_TRUE(sources.open(value)) << "the reader connects on its own thread";

    std::vector<source_test::log_capture::line> lines;
    const auto line_of = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const auto& line) { return line.text == text; });
    };
    const std::string reader_text = R"(failed to connect to Node id, "Remote")";
    ASSERT_TRUE(source_test::wait_for([&] {
        for (auto& line : log.take()) {
            lines.push_back(std::move(line));
        }
        return line_of(reader_text) != lines.end();
    }));
    const auto cause =
        line_of("remote data source at 127.0.0.1, port " + std::to_string(unit.port()) +
                R"(: the unit refused "connect": unit busy)");
    const auto reader = line_of(reader_text);
    ASSERT_NE(cause, lines.end());
    ASSERT_NE(reader, lines.end());
    EXPECT_LT(cause, reader);
}

} // namespace
