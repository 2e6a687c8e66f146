/*
 * Runs the serial source against a simulated bus, where a test builds controllers and nodes, makes
 * them fail, and looks at what reached them. A stream needs a connect first, then a start with one
 * settings record per node, and after that one read per frame. The device opens to one client at a
 * time, so tests that enumerate with a client of their own close the source first. The tests about
 * lost frames let the simulator run in real time and stall the reader, while the others read at
 * their own speed. The hub links the source to takes, state changes and settings.
 */
#include "devices/bus/bus_sim_fixture.hpp"
#include "devices/records/imu_checksum.hpp"
#include "foundation/whole_file.hpp"
#include "shared_data/take_fixture.hpp"
#include "sources/serial/source_serial.hpp"
#include "sources/source_test_support.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace source_test;
using QTX::veltra::configuration_node;
using QTX::veltra::state_change;
using QTX::veltra::source::serial;
namespace sim = QTX::usb::sim;

constexpr unsigned char kNodeUuid[16] = {0x6f, 0x1c, 0x2b, 0x7e, 0x3d, 0x4a, 0x4c, 0x8e,
                                         0x9b, 0x1f, 0x2a, 0x5d, 0x7e, 0x9c, 0x0b, 0x13};

// Settings for every node of the source's node list, as the reader would make them.
std::vector<imu_settings_t> node_settings(std::size_t count, int version = 15) {
    std::vector<imu_settings_t> list(count);
    for (auto& s : list) {
        // The order matters: the plain initialization comes first, the version's values go on top,
        // and the channels are chosen last.
        imu_settings_init(&s);
        imu_settings_init_version(&s, version);
        s.channel_flags = imu_channel_gq | imu_channel_sensor;
    }
    return list;
}

class SourceSerial : public bus_test::SimBus {
protected:
    // GoogleTest builds a new fixture object for each test, so settings and state changes given to
    // this hub do not carry over.
    std::shared_ptr<shared_data> hub_ = make_hub();

    // A suit of two nodes streaming in real time at 1 ms, with its bridge's buffer.
    sim::sim_controller& real_time_suit(std::size_t bridge_buffer) {
        sim::sim_controller& c = add_suit(2);
        c.bridge_buffer = bridge_buffer;
        simulator.set_traffic_log(false);
        // Frames now appear with the passing of time whether or not they are read, so a reader
        // that pauses fills the bridge's buffer.
        simulator.set_pacing(sim::bus_simulator::pacing::real_time);
        return c;
    }
    // Connects the source and starts its stream of the real-time suit.
    static void start_at_1ms(serial& source) {
        // A failed assertion leaves only this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));
        // The result is not needed: the call is made before the start to give the source its
        // period of 1 ms.
        source.compute_time_step(0.001);
        ASSERT_TRUE(source.start_read_from_source(node_settings(2))) << source.error_string();
    }
};

TEST_F(SourceSerial, EnumeratesTheControllerAndItsNodes) {
    sim::sim_controller& c = add_suit(3, 15);
    // Node 1 carries a UUID and measures acceleration only.
    sim::sim_node& accel = *c.find_node(1);
    std::memcpy(reinterpret_cast<char*>(&accel.eeprom) + 16, kNodeUuid, sizeof(kNodeUuid));
    accel.eeprom.device_flags |= imu_device_accelerometer_only;
    // Made after both edits to the record. A record whose checksum does not match is listed
    // without its UUID, version and accelerometer flag, which would defeat the checks below.
    accel.eeprom.checksum = QTX::usb::utility::make_checksum(accel.eeprom);

    serial source(hub_);
    ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));
    EXPECT_EQ(source.get_hardware_version(), 15u);
    std::vector<std::string> channels;
    ASSERT_TRUE(source.get_channel_list(channels));
    // Names count from 1 and node addresses from 0, so the node at address 1 is Node02.
    EXPECT_EQ(channels, (std::vector<std::string>{"Node01", "Node02", "Node03"}));
    ASSERT_TRUE(source.close_source()); // the device opens to one client at a time

    std::vector<configuration_node> nodes;
    std::vector<std::pair<unsigned long, bool>> node_list;
    unsigned long version = 0;
    QTX::usb::BusClient client;
    ASSERT_TRUE(client.connect(0));
    ASSERT_TRUE(source.enumerate_client(client, nodes, node_list, version, 0));
    // The controller comes first and its three nodes follow.
    ASSERT_EQ(nodes.size(), 4u);
    const configuration_node& bus = nodes[0];
    EXPECT_EQ(bus.id, "Bus");
    EXPECT_EQ(bus.source, "serial://Bus");
    EXPECT_TRUE(bus.bus);
    EXPECT_EQ(bus.node_version, 15);
    EXPECT_EQ(bus.gselect, 8);
    // Only the length of the text form is checked, not its value.
    EXPECT_EQ(bus.uuid.size(), 36u);
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].source, "serial://Bus/" + nodes[i].id);
        EXPECT_EQ(nodes[i].parent, "Bus");
        EXPECT_EQ(nodes[i].node_version, 15);
        EXPECT_FALSE(nodes[i].bus);
    }
    // The node at address 1 is entry 2 of the list, as the controller takes entry 0.
    EXPECT_EQ(nodes[2].uuid, "6f1c2b7e-3d4a-4c8e-9b1f-2a5d7e9c0b13");
    EXPECT_TRUE(nodes[2].accel);
    EXPECT_TRUE(nodes[1].uuid.empty());
    // Each pair holds a node's address and whether it measures acceleration only.
    EXPECT_EQ(node_list,
              (std::vector<std::pair<unsigned long, bool>>{{0, false}, {1, true}, {2, false}}));
    client.close();
}

TEST_F(SourceSerial, NodeVersionsDecideTheHardwareVersion) {
    struct version_case {
        const char* name;
        std::vector<int> versions; // per node; 0: a record that fails its checksum
        std::uint64_t hardware_version;
        double controller_version;
        std::string logged;
    };
    // Nodes that agree give their version, but the hardware version does not go below 14, so 13 is
    // reported as 14 while the controller entry keeps 13. Nodes that disagree, or that are all
    // unreadable, give 14 with a controller version of 0 and one logged line. An unreadable node
    // has no say when another can be read: {0, 16} gives 16 in silence.
    const version_case cases[] = {
        {"one", {13, 13}, 14, 13, ""},
        {"newer", {16, 16}, 16, 16, ""},
        {"mismatched", {15, 16}, 14, 0, "mismatched Node versions on the serial Controller"},
        {"none", {0, 0}, 14, 0, "no Node version information found on the serial Controller"},
        {"one_unreadable", {0, 16}, 16, 16, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_simulator();
        sim::sim_controller& controller = simulator.add_controller();
        for (std::size_t i = 0; i < c.versions.size(); ++i) {
            // A version of 0 stands for an unreadable record, not for real hardware, so the node
            // is built with version 1 and its checksum is then spoiled by flipping one bit.
            sim::sim_node& n =
                controller.add_node(static_cast<std::uint8_t>(i), 0, std::max(c.versions[i], 1));
            if (c.versions[i] == 0) {
                n.eeprom.checksum ^= 1;
            }
        }
        log_capture log;
        serial source(hub_);
        ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));
        EXPECT_EQ(source.get_hardware_version(), c.hardware_version);
        std::vector<configuration_node> nodes;
        std::vector<std::pair<unsigned long, bool>> list;
        unsigned long version = 0;
        QTX::usb::BusClient client;
        // Frees the device, which the client below could not open otherwise.
        source.close_source();
        ASSERT_TRUE(client.connect(0));
        // Drops what the connect logged, so the lines counted below come from the enumeration
        // alone.
        log.take();
        ASSERT_TRUE(source.enumerate_client(client, nodes, list, version, 0));
        EXPECT_EQ(nodes[0].node_version, c.controller_version);
        for (std::size_t i = 0; i < c.versions.size(); ++i) {
            // A node with an unreadable record stays in the list, with version 0, instead of being
            // left out.
            EXPECT_EQ(nodes[1 + i].node_version, c.versions[i]);
            if (c.versions[i] == 0) {
                EXPECT_TRUE(nodes[1 + i].uuid.empty());
                EXPECT_FALSE(nodes[1 + i].accel);
            }
        }
        const auto lines = log.take();
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, c.logged);
        }
        client.close();
    }
}

TEST_F(SourceSerial, ControllerAddressCarriesItsPort) {
    for (int i = 0; i < 4; ++i) {
        add_suit(1);
    }
    for (const int port : {0, 3}) {
        serial source(hub_);
        ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {{"port", port}}));
        ASSERT_TRUE(source.close_source());
        std::vector<configuration_node> nodes;
        std::vector<std::pair<unsigned long, bool>> list;
        unsigned long version = 0;
        QTX::usb::BusClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(source.enumerate_client(client, nodes, list, version,
                                            static_cast<unsigned long>(port)));
        // Port 0 is the default and is left out of the address.
        EXPECT_EQ(nodes[0].source, port == 0 ? "serial://Bus" : "serial://Bus:port=3");
        // The node's address names no port, even below the controller on port 3.
        EXPECT_EQ(nodes[1].source, "serial://Bus/Node01");
        client.close();
    }
    // Every controller plugged in, each with its nodes.
    serial source(hub_);
    std::vector<configuration_node> all;
    ASSERT_TRUE(source.enumerate(all));
    // Four controllers with one node each make 4 × 2 = 8 entries. Each controller comes right
    // before its node, so the one on port 3 is entry 3 × 2 = 6.
    EXPECT_EQ(all.size(), 8u);
    EXPECT_EQ(all[6].source, "serial://Bus:port=3");
}

TEST_F(SourceSerial, ConnectFailuresLeaveNothingOpen) {
    sim::sim_controller& silent = simulator.add_controller();
    // The device can still be opened but does not answer, so the connect fails only after the
    // opening and has to undo it.
    silent.faults.silent = true;
    serial source(hub_);
    EXPECT_FALSE(source.connect_to_source(serial::kBusUri, {{"port", 0}}));
    EXPECT_FALSE(simulator.controller(0).open) << "a failed ping leaves no device open";
    // A failed connect leaves the error text empty; the return value is the only sign.
    EXPECT_EQ(source.error_string(), "");

    reset_simulator();
    simulator.add_controller(); // answers, but has no nodes
    // A controller that answers but has no nodes is refused too, and is closed again.
    EXPECT_FALSE(source.connect_to_source(serial::kBusUri, {}));
    EXPECT_FALSE(simulator.controller(0).open);
    EXPECT_FALSE(source.close_source());

    // With a uri other than the controller's, no node is a channel.
    reset_simulator();
    add_suit(2);
    // The connect itself succeeds with this uri, and only the channel list fails, so the source is
    // open and has to be closed.
    ASSERT_TRUE(source.connect_to_source("Other", {}));
    std::vector<std::string> channels{"x"};
    EXPECT_FALSE(source.get_channel_list(channels));
    EXPECT_TRUE(source.close_source());
    EXPECT_FALSE(simulator.controller(0).open);
}

TEST_F(SourceSerial, RulesForRangePeriodAndChannels) {
    // The rules need no hub, and the connect further down works without one too.
    serial source(nullptr);
    struct step_case {
        double requested;
        double step;
    };
    // Requests are held between 0.001 and 0.05, so 0.0005 becomes 0.001 and 0.1 becomes 0.05. Zero
    // and NaN count as no request and give 0.01.
    for (const auto& c : {step_case{0, 0.01}, step_case{0.0005, 0.001}, step_case{0.1, 0.05},
                          step_case{0.02, 0.02}, step_case{NAN, 0.01}}) {
        EXPECT_EQ(source.compute_time_step(c.requested), c.step) << c.requested;
    }
    // A request keeps only the channels the source can deliver, and if none is left the default
    // 0x1100013 applies. The bit 0x8 is not among them, so asking for it alone gives the same as
    // asking for nothing, while asking for every bit shows the full set, 0x7f87713.
    EXPECT_EQ(source.compute_channel_mask(0), 0x1100013);
    EXPECT_EQ(source.compute_channel_mask(0x8), 0x1100013);
    EXPECT_EQ(source.compute_channel_mask(0x13), 0x13);
    EXPECT_EQ(source.compute_channel_mask(0x7fffffff), 0x7f87713);
    // Before a connection the hardware version is 0.
    EXPECT_EQ(source.compute_gselect(2), 2);
    // The choice of ranges depends on the hardware: 4 becomes 6 here, whereas a version 14
    // controller offers 4 itself.
    EXPECT_EQ(source.compute_gselect(4), 6);

    add_suit(1, 14);
    ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));
    struct range_case {
        double requested;
        double range;
    };
    // The result is one of 2, 4, 8 and 16, but not by plain rounding: 3 goes up to 4, while 12
    // goes down to 8. A request above the largest gives 16, and NaN gives the smallest.
    for (const auto& c : {range_case{2, 2}, range_case{3, 4}, range_case{12, 8}, range_case{20, 16},
                          range_case{NAN, 2}}) {
        EXPECT_EQ(source.compute_gselect(c.requested), c.range) << c.requested;
    }
    EXPECT_TRUE(source.is_realtime_source());
    EXPECT_TRUE(source.is_bus_source());
    EXPECT_FALSE(source.is_accelerometer_source());
    EXPECT_EQ(source.get_plugin_name(), "serial");
}

TEST_F(SourceSerial, StreamsOneSamplePerNodeInNodeOrder) {
    add_suit(3);
    serial source(hub_);
    ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));

    log_capture log;
    // The settings are matched to the nodes by count before anything starts, and a refusal leaves
    // the connection usable: the correct list starts it below.
    EXPECT_FALSE(source.start_read_from_source(node_settings(2)));
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text,
              "settings for 2 Nodes do not match the 3 Nodes of the serial Controller, not "
              "starting");

    ASSERT_TRUE(source.start_read_from_source(node_settings(3)));
    EXPECT_TRUE(source.flush_stream());
    // Longer than a frame, so the first read has to shrink the vector to the three nodes.
    std::vector<node_t> frame(7);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(source.read_frame(frame)) << source.error_string();
        ASSERT_EQ(frame.size(), 3u);
        for (std::size_t n = 0; n < 3; ++n) {
            // The keys are the node addresses and count from 0.
            EXPECT_EQ(frame[n].key, n);
        }
    }
    imu_settings_t filter;
    imu_settings_init(&filter);
    filter.filter_flags = 0x8F;
    EXPECT_TRUE(source.update_settings(filter));
    // A filter change takes effect while the stream runs: from 0x8F the controller receives 0xF.
    EXPECT_EQ(simulator.controller(0).sample_flags, 0xF);
    EXPECT_TRUE(source.stop_read_from_source());
    EXPECT_FALSE(source.stop_read_from_source()) << "not streaming any more";
    EXPECT_TRUE(source.close_source());
    EXPECT_FALSE(source.read_frame(frame));
    EXPECT_TRUE(frame.empty());
}

TEST_F(SourceSerial, FrameWithoutAListedNodeIsRefused) {
    add_suit(2);
    serial source(hub_);
    ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));
    ASSERT_TRUE(source.start_read_from_source(node_settings(2)));
    std::vector<node_t> frame;
    ASSERT_TRUE(source.read_frame(frame));
    // Set after a good frame, so the error hits a stream that was already running.
    simulator.controller(0).faults.read_error_after_frames = 0;
    EXPECT_FALSE(source.read_frame(frame));
    // The failed read hands out no samples at all, so the previous frame cannot be taken for a new
    // one.
    EXPECT_TRUE(frame.empty());
    EXPECT_FALSE(source.error_string().empty());
}

// A reader held back until the bridge overflows: the frames it lost are said once it caught up,
// with their count and the take they were lost to, and the bridge's overrun with them.
TEST_F(SourceSerial, FramesLostToABridgeOverrunAreSaid) {
    // The source below is given this session's hub instead of the fixture's, because the logged
    // line has to name the take that is recording there.
    hub_test::take_session session;
    hub_test::frame_source frames(session.hub, session.keys);
    ASSERT_TRUE(session.hub->start_take("walk", ""));

    sim::sim_controller& c = real_time_suit(256); // a few frames
    serial source(session.hub);
    ASSERT_NO_FATAL_FAILURE(start_at_1ms(source));
    log_capture log;
    std::vector<node_t> frame;
    // Brings the stream into steady reading before the stall.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(source.read_frame(frame)) << source.error_string();
    }
    // At 1 ms per frame about 300 frames come up during this pause, far more than the small buffer
    // holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(source.read_frame(frame));
    const std::uint64_t lost_in_stall = c.frames_lost;
    ASSERT_GT(lost_in_stall, 100u) << "the bridge overflowed";

    const std::regex said(
        R"(lost (\d+) frames of the serial Controller to an overrun of its bridge, during take "walk")");
    std::optional<std::uint64_t> count;
    std::vector<std::string> other;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loss is said only once the reader has caught up, so reading has to go on. The deadline
    // keeps the loop from running forever if the line never comes.
    while (!count && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(source.read_frame(frame)) << source.error_string();
        for (const auto& line : log.take()) {
            std::smatch match;
            // Only the first matching line is taken as the count. A second report would land among
            // the other lines and fail the test below.
            if (!count && std::regex_match(line.text, match, said)) {
                count = std::stoull(match[1].str());
                EXPECT_EQ(line.severity, 1);
            } else {
                other.push_back(line.text);
            }
        }
    }
    ASSERT_TRUE(count) << "no line said the loss";
    // The reported count may be one short of what the bridge had lost by the end of the stall.
    EXPECT_GE(*count + 1, lost_in_stall);
    EXPECT_LE(*count, c.frames_lost + 5) << "no more than the bridge lost, and what it holds";
    // The message is evaluated only when the check fails, so front is not called on an empty list.
    EXPECT_TRUE(other.empty()) << other.front();
    EXPECT_TRUE(source.stop_read_from_source());
    EXPECT_TRUE(session.hub->stop_take());
}

// A reader slower than the stream for seconds, whose bridge holds every frame it did not read yet,
// lost nothing and is not said to: no line about lost frames while it lags or once it caught up.
TEST_F(SourceSerial, AReaderThatLagsWithoutLossSaysNothing) {
    // The size comes from a default controller, so the suit has the bridge buffer a simulated
    // controller normally has.
    sim::sim_controller& c = real_time_suit(sim::sim_controller{}.bridge_buffer);
    serial source(make_hub());
    ASSERT_NO_FATAL_FAILURE(start_at_1ms(source));
    log_capture log;
    std::vector<node_t> frame;
    // Reads frames for the given span with a pause after each. A failed assertion inside leaves
    // only the lambda, and the test goes on after it.
    const auto read_for = [&](std::chrono::milliseconds span, std::chrono::microseconds pause) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(source.read_frame(frame)) << source.error_string();
            std::this_thread::sleep_for(pause);
        }
    };
    // With a pause of at least 2 ms per frame, no more than about 1250 of the 2500 frames made in
    // this span are read, and the rest wait in the bridge. The second call reads without pausing
    // and works them off.
    read_for(std::chrono::milliseconds(2500), std::chrono::microseconds(2000));
    read_for(std::chrono::milliseconds(2500), std::chrono::microseconds(0));
    // Checks the premise: silence about losses means something only if there were none.
    ASSERT_EQ(c.frames_lost, 0u) << "the bridge held every frame";
    EXPECT_TRUE(source.stop_read_from_source());
    // Other lines are allowed; only one that speaks of lost frames fails the test.
    for (const auto& line : log.take()) {
        EXPECT_EQ(line.text.find("lost"), std::string::npos) << line.text;
    }
}

// The bridge keeps an overrun it reported until asked; one of a stream stopped before it was asked
// is no loss of the next stream, which reads every frame in time.
TEST_F(SourceSerial, AnOverrunOfAStoppedStreamIsNotSaidOfTheNext) {
    sim::sim_controller& c = real_time_suit(256);
    serial source(make_hub());
    ASSERT_NO_FATAL_FAILURE(start_at_1ms(source));
    std::vector<node_t> frame;
    ASSERT_TRUE(source.read_frame(frame)) << source.error_string();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One read after the stall, and then the stop: the stream ends before the reader has caught up
    // and the loss could be said.
    ASSERT_TRUE(source.read_frame(frame)) << source.error_string();
    ASSERT_GT(c.frames_lost, 0u) << "the bridge overflowed";
    ASSERT_TRUE(source.stop_read_from_source());

    // The normal size, set while nothing streams, so that the second stream cannot overflow the
    // bridge as well.
    c.bridge_buffer = sim::sim_controller{}.bridge_buffer;
    // Capturing begins after the first stream has stopped, so only lines of the second are looked
    // at.
    log_capture log;
    ASSERT_TRUE(source.start_read_from_source(node_settings(2)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(source.read_frame(frame)) << source.error_string();
    }
    // The count was above zero in the first stream, so the simulator starts it anew with each
    // stream.
    ASSERT_EQ(c.frames_lost, 0u) << "the second stream lost nothing";
    EXPECT_TRUE(source.stop_read_from_source());
    for (const auto& line : log.take()) {
        EXPECT_EQ(line.text.find("overrun"), std::string::npos) << line.text;
    }
}

// The controller LED shows a recording take: counted on and off by the hub's state changes,
// applied after the next frame.
TEST_F(SourceSerial, TakeIndicatorFollowsStateChanges) {
    add_suit(1);
    serial source(hub_);
    ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));
    ASSERT_TRUE(source.start_read_from_source(node_settings(1)));
    std::vector<node_t> frame;
    // The change only takes effect with the next frame, so a frame is read between announcing it
    // and looking at the LED.
    auto after_frame = [&](state_change::Code code) {
        hub_->set_state_change(state_change(code));
        EXPECT_TRUE(source.read_frame(frame));
        return simulator.controller(0).led;
    };
    const int streaming = after_frame(state_change::Read);
    EXPECT_EQ(after_frame(state_change::TakeStartRemote), 6);
    EXPECT_EQ(after_frame(state_change::TakeStartRemote), 6);
    // Takes are counted, not merely noted: two starts bring the count to 2, the first stop to 1
    // with the LED still at 6, and the second to 0 with the LED at 5.
    EXPECT_EQ(after_frame(state_change::TakeStopRemote), 6);
    EXPECT_EQ(after_frame(state_change::TakeStopRemote), 5);
    log_capture log;
    // A stop at count 0 is logged and does not take the count below zero. The next start lights
    // the LED again, which it would not do from -1.
    after_frame(state_change::TakeStopRemote);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "take status indicator already disabled");
    // Without an active take, a take change counts as "off".
    EXPECT_EQ(after_frame(state_change::TakeStartRemote), 6);
    EXPECT_EQ(after_frame(state_change::Take), 5);
    (void)streaming;

    // Closed, the source hears nothing more.
    source.close_source();
    log.take();
    // The count is 0 here, so a listener still attached would log that the indicator is already
    // disabled. The empty log shows that nobody heard the change.
    hub_->set_state_change(state_change(state_change::TakeStopRemote));
    EXPECT_TRUE(log.take().empty());
}

// A state change emitted on another thread while the source closes and goes away: the listener
// holds what it touches, so nothing it runs reaches a destroyed source.
TEST_F(SourceSerial, ListenerOutlivesTheSource) {
    add_suit(1);
    std::atomic<bool> done{false};
    // The thread uses the fixture's hub, so it has to be joined before the test ends.
    std::thread emitter([this, &done] {
        while (!done) {
            hub_->set_state_change(state_change(state_change::TakeStartRemote));
            hub_->set_state_change(state_change(state_change::TakeStopRemote));
        }
    });
    for (int round = 0; round < 20; ++round) {
        auto source = std::make_unique<serial>(hub_);
        ASSERT_TRUE(source->connect_to_source(serial::kBusUri, {}));
        ASSERT_TRUE(source->start_read_from_source(node_settings(1)));
        std::vector<node_t> frame;
        ASSERT_TRUE(source->read_frame(frame));
        // The source is destroyed while it streams, without a stop or a close. The next round can
        // connect only because the destructor released the device, which opens to one client at a
        // time.
        source.reset();
    }
    done = true;
    emitter.join();
}

TEST_F(SourceSerial, WritesOnlyCalibratedNodesIntoTheirMemory) {
    sim::sim_controller& c = add_suit(2, 15);
    // A copy, not a reference, so it keeps the state from before the write.
    const imu_eeprom_t untouched = c.find_node(0)->eeprom;
    serial source(hub_);
    ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));
    std::vector<configuration_node> nodes(2);
    std::vector<imu_eeprom_t> records(1);
    EXPECT_FALSE(source.read_eeprom(nodes, records)) << "lists of unequal length";

    nodes[1].gselect = 2;
    for (std::size_t i = 0; i < 18; ++i) {
        nodes[1].calibrate[i] = 0.5 + static_cast<double>(i);
    }
    // The list of records is still shorter than the list of nodes. Reading refuses that, but
    // writing accepts it.
    ASSERT_TRUE(source.write_eeprom(nodes, records));
    // Node 0 was given no calibration, and its memory stays the same byte for byte.
    EXPECT_EQ(std::memcmp(&c.find_node(0)->eeprom, &untouched, sizeof(untouched)), 0);
    const imu_eeprom_t& written = c.find_node(1)->eeprom;
    // Writing also renews the checksum, without which the node's record would no longer be read as
    // valid.
    EXPECT_EQ(written.checksum, QTX::usb::utility::make_checksum(written));
    EXPECT_FLOAT_EQ(written.calibrate_accelerometer[0][0], 0.5f);

    // Read back through the source: the calibration of the selected ranges.
    records.assign(2, imu_eeprom_t{});
    ASSERT_TRUE(source.read_eeprom(nodes, records));
    EXPECT_FLOAT_EQ(nodes[1].calibrate[0], 0.5f);
    EXPECT_EQ(records[1].hardware_version, 15);
}

TEST_F(SourceSerial, TreeDocumentFromTheDefinitionSetting) {
    add_suit(1);
    serial source(hub_);
    configuration_node node;
    std::string document;
    ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));
    // Without the setting there is no document, and the node's flags stay 0.
    EXPECT_FALSE(source.get_tree_doc(node, document));
    EXPECT_EQ(node.flags, 0u);
    source.close_source();

    // Written while the source is closed, so the connect that follows already finds the setting.
    ASSERT_TRUE(hub_->write_system_nvp("kavrel_definition", kFixturePlayback));
    ASSERT_TRUE(source.connect_to_source(serial::kBusUri, {}));
    ASSERT_TRUE(source.get_tree_doc(node, document));
    std::string expected;
    ASSERT_TRUE(QTX::veltra::file_to_string(kDataDir / kFixturePlayback, expected));
    // The document is the text of the named file, unchanged.
    EXPECT_EQ(document, expected);
    EXPECT_EQ(node.flags, 0x20u);
}

TEST(SourceSerialPrint, RecordsAsOneJsonObject) {
    imu_controller_timestep_t timestep;
    imu_controller_timestep_init(&timestep);
    imu_controller_timestep_init_h(&timestep, 0.01f);
    std::ostringstream t;
    // The operator is called by its full name because it lives in the source namespace, where the
    // usual << would not look for it with these types.
    QTX::veltra::source::operator<<(t, timestep);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    // The other fields are searched for anywhere in the text.
    EXPECT_EQ(t.str().rfind("{\"version\": ", 0), 0u) << t.str();
    EXPECT_NE(t.str().find(", \"h_bus\": 0.01"), std::string::npos) << t.str();
    EXPECT_NE(t.str().find(", \"stride_barometric_t\": "), std::string::npos) << t.str();

    imu_settings_t settings;
    imu_settings_init(&settings);
    settings.h = 0.005f;
    settings.num_sample = 2;
    settings.stride_magnetometer = 3;
    settings.magnetometer_start = 4;
    settings.filter_flags = 0x8F;
    settings.filter_stride = 5;
    std::ostringstream s;
    QTX::veltra::source::operator<<(s, settings);
    // Compared as a whole, so the order and spacing of the fields count too. The flags are printed
    // in decimal: 0x8F is 8 × 16 + 15 = 143.
    EXPECT_EQ(s.str(),
              "{\"version\": 1, \"h\": 0.005, \"num_sample\": 2, \"stride_magnetometer\": "
              "3, \"magnetometer_start\": 4, \"filter_flags\": 143, \"filter_stride\": 5}");
}

} // namespace
