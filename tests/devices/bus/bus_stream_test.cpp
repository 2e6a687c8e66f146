/*
 * Runs BusClient streams against simulated controllers, from the start command to the last stop
 * byte. The usual path is to add nodes, set faults, connect and enumerate, call start with
 * settings for every node, then read frames and compare them with the values placed in the nodes.
 * start itself reads and drops frames until data arrives or a limit is reached, so frame 0
 * normally goes to that flush and read_frame begins with frame 1. The header and truncate faults
 * are keyed by this frame number. settings_for_all reads the nodes of controller 0, so that
 * controller has to exist first.
 */
#include "devices/bus/bus_commands.hpp"
#include "devices/bus/bus_sim_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace bus_test {
namespace {

using bytes = std::vector<std::uint8_t>;
using QTX::usb::utility::make_checksum;
using settings_map = std::map<std::uint64_t, imu_settings_t>;

class Stream : public SimBus {
protected:
    // Frame reads of the start-up flush: the reads after the start request and its reply, up to
    // the next byte the host writes (a stop, when the flush gave up).
    std::size_t flush_reads() const {
        const auto traffic = simulator.traffic();
        // Searching from the back finds the latest start when a test has started more than once.
        // The length check keeps longer messages that happen to begin with the same byte from
        // matching.
        const auto request =
            std::find_if(traffic.rbegin(), traffic.rend(), [](const sim::traffic_entry& t) {
                return t.to_device && t.bytes.size() == 2 &&
                       t.bytes[0] == QTX::usb::bus_commands::start;
            });
        // rend means that no start was sent, and rbegin that the start is the last entry, with no
        // reply after it. Leaving here also keeps reply + 1 below from running past the end.
        if (request == traffic.rend() || request == traffic.rbegin()) {
            return 0;
        }
        const auto reply = request.base(); // the entry after the request
        // Reads that time out are log entries too, so a silent controller still gives a count:
        // three empty reads give 3.
        return static_cast<std::size_t>(
            std::find_if(reply + 1, traffic.end(),
                         [](const sim::traffic_entry& t) { return t.to_device; }) -
            (reply + 1));
    }

    static std::size_t count_byte(const bytes& written, std::uint8_t byte) {
        return static_cast<std::size_t>(std::count(written.begin(), written.end(), byte));
    }

    void set_transfer(sim::sim_controller& c, std::int32_t version, std::int32_t unit) {
        c.eeprom.version = version;
        c.eeprom.transfer_unit = unit;
        // The checksum is computed from the record, so it has to come after both fields are
        // changed.
        c.eeprom.checksum = make_checksum(c.eeprom);
    }
};

TEST_F(Stream, FrameSizeAndPadding) {
    struct size_case {
        const char* name;
        int nodes;
        std::int32_t channel_flags;
        std::int32_t device_flags;
        std::int32_t eeprom_version;
        std::int32_t transfer_unit;
        std::size_t frame;
        std::uint64_t padding;
        std::uint32_t transfer_size;
    };
    // A frame is a 9-byte header plus the node data. With flags 0x67 a node takes 16 + 16 + 12 + 4
    // = 48 bytes, so ten nodes give 489. Padding to a multiple of 62 makes 496, or 7 extra bytes,
    // and the transfer size counts 64 for every 62: 8 * 64 = 512. A frame of 21 bytes is left
    // unpadded, while one of 41 grows to 62. Where the transfer unit is not used, the frame stays
    // at 489 and the transfer size at 64.
    const size_case cases[] = {
        {"ten float nodes", 10, 0x67, 0, 2, 62, 496, 7, 512},
        {"one small node", 1, 0x18, imu_device_accelerometer_only, 2, 62, 21, 0, 64},
        {"just above forty bytes", 1, 0x15, 0, 2, 62, 62, 21, 64},
        {"old controller EEPROM", 10, 0x67, 0, 1, 62, 489, 0, 64},
        {"no transfer unit", 10, 0x67, 0, 2, 0, 489, 0, 64},
        {"negative transfer unit", 10, 0x67, 0, 2, -62, 489, 0, 64},
        {"absurd transfer unit", 10, 0x67, 0, 2, 1 << 30, 489, 0, 64},
        {"largest accepted unit", 10, 0x67, 0, 2, 4096, 4096, 4096 - 489, 4098},
        {"63 full nodes", 63, 0xFF, imu_device_pressure, 2, 62, 7750, 55, 8000},
    };
    for (const auto& k : cases) {
        reset_simulator();
        auto& c = add_suit(k.nodes);
        set_transfer(c, k.eeprom_version, k.transfer_unit);
        BusClient client;
        connect(client);
        ASSERT_TRUE(client.start(settings_for_all(k.channel_flags, k.device_flags))) << k.name;
        EXPECT_EQ(client.frame_size(), k.frame) << k.name;
        EXPECT_EQ(client.frame_padding(), k.padding) << k.name;
        EXPECT_EQ(c.bridge.in_transfer_size, k.transfer_size) << k.name;
        // Both sides work out the size on their own. A difference of one byte would shift the
        // start of every later frame.
        EXPECT_EQ(c.frame_size(), k.frame) << k.name << ": the controller agrees";
        BusClient::frame_type frame;
        EXPECT_TRUE(client.read_frame(frame)) << k.name;
        EXPECT_EQ(frame.size(), static_cast<std::size_t>(k.nodes)) << k.name;
    }
}

// Each node gets another layout within one frame, so a wrong length for any node would also spoil
// the values of the nodes after it.
TEST_F(Stream, MixedLayoutsDecode) {
    auto& c = add_suit(6);
    for (auto& node : c.nodes) {
        node.values.gq[0] = 0.5f;
        node.values.gq[1] = -0.5f;
        node.values.gq[2] = 0.25f;
        node.values.gq[3] = 0.75f;
        std::copy_n(std::begin({1.0f, 0.001f, -0.002f, 0.003f}), 4, node.values.gdq);
        std::copy_n(std::begin({0.1f, -9.81f, 3.0f}), 3, node.values.la);
        node.values.em = 0.125f;
        node.values.pressure[0] = 1.0f;
        node.values.pressure[1] = 0.0f;
        std::copy_n(
            std::begin({1.0f, -0.5f, 0.25f, 25.0f, -50.0f, 12.5f, 1000.0f, -2000.0f, 500.0f}), 9,
            node.values.sensor);
        std::copy_n(std::begin({std::int16_t{-32768}, std::int16_t{32767}, std::int16_t{0},
                                std::int16_t{1}, std::int16_t{-1}, std::int16_t{100},
                                std::int16_t{200}, std::int16_t{-300}, std::int16_t{400}}),
                    9, node.values.raw);
        // The all-ones word has to arrive as 4294967295.0; decoded as a signed number it would be
        // -1.
        std::copy_n(std::begin({0xFFFFFFFFu, 1u, 123456u}), 3, node.values.extra);
    }
    // Sensor values travel as a fraction of their range. With node 4 set to a range of 8, 4.0 is
    // sent as 0.5 and multiplied by 8 again when decoded.
    c.nodes[4].values.sensor[0] = 4.0f;

    BusClient client;
    connect(client);
    auto settings = settings_for_all(0);
    settings[0].channel_flags = 0x67; // float orientation
    settings[1].channel_flags = 0x2F; // half orientation and sensors
    settings[1].device_flags = imu_device_pressure;
    settings[2].channel_flags = 0x10; // raw only
    settings[3].channel_flags = 0x18; // accelerometer-only node
    settings[3].device_flags = imu_device_accelerometer_only;
    settings[4].channel_flags = 0x08; // half sensors, range 8 g
    settings[4].range_accelerometer = 8.0f;
    settings[5].channel_flags = 0x90; // raw and extra words
    ASSERT_TRUE(client.start(settings));

    BusClient::frame_type frame;
    ASSERT_TRUE(client.read_frame(frame));
    ASSERT_EQ(frame.size(), 6u);
    const auto& v0 = frame.at(0).values;
    EXPECT_EQ(frame.at(0).flags, 0x1u | 0x2 | 0x10 | 0x100000 | 0x10000);
    EXPECT_EQ(v0[48], 0.01) << "dt on the first node";
    EXPECT_EQ(v0[1], -0.5);
    // The value was sent as a float, so it equals 0.001f widened to double and not the double
    // 0.001. Values such as -0.5 are exact in both and need no cast.
    EXPECT_EQ(v0[5], static_cast<double>(0.001f));
    EXPECT_EQ(v0[16], static_cast<double>(-9.81f));
    EXPECT_EQ(v0[52], 0.125);

    const auto& v1 = frame.at(1).values;
    EXPECT_EQ(frame.at(1).flags, 0x1u | 0x2 | 0x10 | 0x100000 | 0x1000000 | 0x700);
    EXPECT_EQ(v1[48], 0.0) << "no dt on other nodes";
    EXPECT_EQ(v1[3], 0.75);
    EXPECT_NEAR(v1[6], -0.002, 1e-6) << "half precision";
    EXPECT_DOUBLE_EQ(v1[56], 0.72513);
    EXPECT_DOUBLE_EQ(v1[57], -0.08057);
    const double sensors[9] = {1.0, -0.5, 0.25, 25, -50, 12.5, 1000, -2000, 500};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(v1[28 + i], sensors[i]) << i;
    }

    const auto& v2 = frame.at(2).values;
    EXPECT_EQ(frame.at(2).flags, 0x7000u);
    const double raw[9] = {-32768, 32767, 0, 1, -1, 100, 200, -300, 400};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(v2[38 + i], raw[i]) << i;
    }
    EXPECT_EQ(v2[0], 1.0) << "untouched channels keep their identity";

    const auto& v3 = frame.at(3).values;
    EXPECT_EQ(frame.at(3).flags, 0x1100u);
    // Here the range is 2, so the node's 1.0 travels as the half 0.5 and is doubled on arrival.
    EXPECT_EQ(v3[28], 2.0 * 0.5);
    EXPECT_EQ(v3[30], 0.25);
    EXPECT_EQ(v3[31], 0.0) << "no magnetometer on an accelerometer-only node";
    EXPECT_EQ(v3[40], 0.0);
    // The node holds a raw value of 1 for this channel but, being accelerometer-only, does not
    // send it, so the sample keeps its 0.
    EXPECT_EQ(v3[41], 0.0);

    EXPECT_EQ(frame.at(4).values[28], 4.0) << "half 0.5 times range 8";

    const auto& v5 = frame.at(5).values;
    EXPECT_EQ(frame.at(5).flags, 0x7000u | 0x680000);
    EXPECT_EQ(v5[51], 4294967295.0);
    EXPECT_EQ(v5[53], 1.0);
    EXPECT_EQ(v5[54], 123456.0);
    EXPECT_EQ(v5[44], 200.0);
}

TEST_F(Stream, BarometerChannelsOnlyWhereTheCallerAsksForThem) {
    add_suit(2);
    BusClient client;
    connect(client);
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    BusClient::frame_type frame;
    ASSERT_TRUE(client.read_frame(frame));
    EXPECT_EQ(frame.at(1).values[60], 0.0);
    // The caller asks by setting flags in the sample, so a first read has to create that sample.
    // The flags survive the next read because the sample is reused, and node 0, which was not
    // flagged, keeps 0.0.
    frame.at(1).flags |= 0x800000 | 0x2000000 | 0x4000000;
    ASSERT_TRUE(client.read_frame(frame));
    const auto& v = frame.at(1).values;
    EXPECT_DOUBLE_EQ(v[60], 1100.02);
    EXPECT_DOUBLE_EQ(v[55], 20.0);
    EXPECT_DOUBLE_EQ(v[61], client.compute_elevation(1100.02));
    EXPECT_LT(v[61], 0.0) << "above the reference pressure: below sea level";
    EXPECT_EQ(frame.at(0).values[60], 0.0);
}

TEST_F(Stream, SamplesAreReusedWhileTheMapHoldsOnePerNode) {
    auto& c = add_suit(2);
    BusClient client;
    connect(client);
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    BusClient::frame_type frame;
    ASSERT_TRUE(client.read_frame(frame));
    frame.at(0).active = true;
    // This channel is not part of the 0x10 layout, so a value the caller stores there survives the
    // next read. Index 38 does belong to it and is overwritten with the new raw value 11.
    frame.at(0).values[50] = 7.0;
    c.nodes[0].values.raw[0] = 11;
    ASSERT_TRUE(client.read_frame(frame));
    EXPECT_TRUE(frame.at(0).active);
    EXPECT_EQ(frame.at(0).values[50], 7.0);
    EXPECT_EQ(frame.at(0).values[38], 11.0);

    // A map with the right size but a foreign key does not add up.
    frame.erase(1);
    // The map still has two entries, so comparing sizes alone would accept it. Node 1 has no
    // sample now, and the read fails.
    frame[42] = {};
    EXPECT_FALSE(client.read_frame(frame));
}

TEST_F(Stream, StartReplies) {
    struct reply_case {
        const char* name;
        bytes reply;
        bool result;
        int led;
    };
    // A scripted reply stands in for the controller's start, which then sends no frames; the
    // node count comes from the controller itself, so that its frames follow.
    const reply_case cases[] = {
        {"node count", {}, true, 5},
        {"zero", {0}, false, 7},
        {"above 64", {65}, false, 7},
        {"another count", {3}, false, 7},
    };
    for (const auto& r : cases) {
        reset_simulator();
        auto& c = add_suit(2);
        BusClient client;
        connect(client);
        if (!r.reply.empty()) {
            // Key 5 stands for the start command, as the missing-reply case at the end shows. The
            // suit has two nodes, so a reply of 3 is refused although it lies in the permitted
            // range.
            c.faults.replies[5] = {r.reply};
        }
        EXPECT_EQ(client.start(settings_for_all(0x10)), r.result) << r.name;
        EXPECT_EQ(client.is_reading(), r.result) << r.name;
        EXPECT_EQ(c.led, r.led) << r.name;
    }

    reset_simulator();
    auto& c = add_suit(2);
    BusClient client;
    connect(client);
    c.faults.no_reply.insert(5);
    EXPECT_FALSE(client.start(settings_for_all(0x10)));
    EXPECT_EQ(client.get_error_string(), "failed to send start command to controller");
}

TEST_F(Stream, StartNeedsSettingsForEveryNodeAndTakesTheFirstFilterArgument) {
    auto& c = add_suit(3);
    BusClient client;
    EXPECT_FALSE(client.start(settings_for_all(0x10))) << "not connected";
    ASSERT_TRUE(client.connect(0));
    EXPECT_FALSE(client.start(settings_for_all(0x10))) << "no node list yet";
    BusClient::node_list nodes;
    ASSERT_TRUE(client.enumerate(nodes));

    auto settings = settings_for_all(0x10);
    settings.erase(2);
    // The missing node is noticed before the start command goes out, so the controller is not left
    // streaming with a node that was never configured.
    EXPECT_FALSE(client.start(settings));
    EXPECT_EQ(c.start_argument, -1) << "no start command";

    settings = settings_for_all(0x10);
    // The low hex digits are 0, 3 and 5. The first one that is not zero becomes the argument of
    // the start command, hence 3, while each node still receives its own full value, such as 0x23.
    settings[0].filter_flags = 0x10;
    settings[1].filter_flags = 0x23;
    settings[2].filter_flags = 0x05;
    ASSERT_TRUE(client.start(settings));
    EXPECT_EQ(c.start_argument, 3);
    EXPECT_EQ(c.nodes[1].settings.filter_flags, 0x23);
    EXPECT_FALSE(client.start(settings)) << "already streaming";
}

TEST_F(Stream, FlushLength) {
    struct flush_case {
        const char* name;
        float period;
        std::uint64_t zero_frames;
        std::optional<std::uint64_t> quiet_after;
        std::optional<std::uint64_t> lost_after;
        std::size_t reads;
        const char* error; // null when the stream starts
    };
    const auto none = std::nullopt;
    const char* silent = "controller sent no frames while flushing frames";
    const char* lost = "failed to read frames from the controller while flushing frames";
    // The limit is two seconds of frames: 2 / 0.01 = 200 and 2 / 0.02 = 100, or a fixed 1500 when
    // the period is 0. Reaching it is no error. After 5 zero frames the sixth read finds data and
    // ends the flush. Three empty reads in a row mean silence, so 10 frames and then nothing gives
    // 13. A driver failure is not retried: 10 good reads and the failed one make 11.
    const flush_case cases[] = {
        {"two seconds at 100 Hz", 0.01f, 100000, none, none, 200, nullptr},
        {"two seconds at 50 Hz", 0.02f, 100000, none, none, 100, nullptr},
        {"period unset", 0.0f, 100000, none, none, 1500, nullptr},
        {"first payload ends the flush", 0.01f, 5, none, none, 6, nullptr},
        {"silent controller", 0.01f, 0, 0, none, 3, silent},
        {"controller falls silent", 0.01f, 100000, 10, none, 13, silent},
        {"device lost: no waiting for time-outs", 0.01f, 100000, none, 10, 11, lost},
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(f.name);
        reset_simulator();
        auto& c = add_suit(1);
        BusClient client;
        connect(client);
        imu_controller_timestep_t timestep;
        imu_controller_timestep_init(&timestep);
        // The field is written directly so that the unset period, 0.0, can be sent as well.
        timestep.h_bus = f.period;
        ASSERT_TRUE(client.set_controller_timestep(timestep));
        c.faults.zero_frames = f.zero_frames;
        c.faults.quiet_after = f.quiet_after;
        c.faults.read_error_after_frames = f.lost_after;
        simulator.clear_traffic();
        EXPECT_EQ(client.start(settings_for_all(0x10)), f.error == nullptr);
        EXPECT_EQ(flush_reads(), f.reads);
        EXPECT_EQ(client.is_reading(), f.error == nullptr);
        if (f.error != nullptr) {
            EXPECT_EQ(client.get_error_code(), BusClient::error_read);
            EXPECT_EQ(client.get_error_string(), f.error);
            EXPECT_GE(c.stop_bytes, 1) << "the stream was stopped";
        } else {
            EXPECT_EQ(client.get_error_code(), BusClient::error_none);
        }
    }
}

TEST_F(Stream, BadHeaderWhileFlushing) {
    auto& c = add_suit(1);
    // Frame 0 is the one the flush reads, so the bad header makes start itself fail. start must
    // then stop the controller, because the caller never gets a running stream to stop.
    c.faults.header[0] = 3;
    BusClient client;
    connect(client);
    EXPECT_FALSE(client.start(settings_for_all(0x10)));
    EXPECT_FALSE(client.is_reading());
    EXPECT_FALSE(c.streaming) << "stopped";
    EXPECT_EQ(client.get_error_code(), 3);
    EXPECT_EQ(client.get_error_string(), "found bad frame header while flushing frames");
    EXPECT_EQ(c.led, 8);
}

TEST_F(Stream, DroppedNodesAreCountedAndTheStreamGoesOn) {
    auto& c = add_suit(2);
    // Frame 0 goes to the flush, so the first three calls of read_frame meet the bad headers and
    // the fourth a good one. All four return true; a caller learns of the drop from the error
    // code, which the good frame does not clear.
    for (std::uint64_t n : {1, 2, 3}) {
        c.faults.header[n] = 1;
    }
    BusClient client;
    connect(client);
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    BusClient::frame_type frame;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(client.read_frame(frame)) << i;
    }
    EXPECT_EQ(client.get_error_code(), 1);
    EXPECT_EQ(client.get_error_string(), "node dropped out");
    EXPECT_EQ(client.num_bad_packet(), 3u);
    EXPECT_EQ(count_byte(simulator.written(0), 0x48), 1u) << "LED 8 set once";
    EXPECT_TRUE(client.stop());
    EXPECT_EQ(c.power_mode, 2);
}

// Unlike header 1, these values end the stream inside read_frame. Header 2 has a code of its own,
// while 7 and 255 share code 3, so an unknown value is treated as a bad header.
TEST_F(Stream, FatalHeadersStopTheStream) {
    const std::tuple<std::uint8_t, std::int32_t, std::string> cases[] = {
        {2, 2, "controller time step is too short for configured data channels to transfer"},
        {7, 3, "frame header is bad"},
        {255, 3, "frame header is bad"},
    };
    for (const auto& [header, code, text] : cases) {
        reset_simulator();
        auto& c = add_suit(1);
        c.faults.header[1] = header;
        BusClient client;
        connect(client);
        ASSERT_TRUE(client.start(settings_for_all(0x10)));
        BusClient::frame_type frame;
        EXPECT_FALSE(client.read_frame(frame)) << int(header);
        EXPECT_FALSE(client.is_reading()) << int(header);
        EXPECT_FALSE(c.streaming) << int(header);
        EXPECT_EQ(client.get_error_code(), code) << int(header);
        EXPECT_EQ(client.get_error_string(), text) << int(header);
        EXPECT_EQ(c.led, 8) << int(header);
    }
}

TEST_F(Stream, ErrorsLastUntilTheNextStartOrClose) {
    auto& c = add_suit(1);
    c.faults.header[1] = 1;
    c.faults.header[2] = 2;
    BusClient client;
    connect(client);
    imu_controller_timestep_t timestep;
    imu_controller_timestep_init_h(&timestep, 0.02f);
    ASSERT_TRUE(client.set_controller_timestep(timestep));
    ASSERT_TRUE(client.set_controller_pressure_reference(950.0));

    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    BusClient::frame_type frame;
    EXPECT_TRUE(client.read_frame(frame));
    EXPECT_FALSE(client.read_frame(frame));
    EXPECT_EQ(client.get_error_code(), 2) << "kept after the stream stopped";
    // Only the dropped-node frame is counted; the fatal header that followed it is not.
    EXPECT_EQ(client.num_bad_packet(), 1u);

    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    EXPECT_EQ(client.get_error_code(), 0);
    EXPECT_EQ(client.get_error_string(), "");
    EXPECT_EQ(client.num_bad_packet(), 0u);
    // Frame numbers begin again with each start, so the fault on frame 1 strikes a second time and
    // the count goes from 0 back to 1.
    EXPECT_TRUE(client.read_frame(frame));
    EXPECT_EQ(client.num_bad_packet(), 1u);

    // Closing forgets the stream's state but keeps the pressure reference and the period.
    ASSERT_TRUE(client.close());
    EXPECT_EQ(client.get_error_code(), 0);
    EXPECT_EQ(client.num_bad_packet(), 0u);
    EXPECT_EQ(client.compute_elevation(950.0), 0.0);
    c.faults.header.clear();
    connect(client);
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    // An empty map makes the read build its sample anew, so the 0.02 below comes from the new
    // stream and not from an old sample.
    frame.clear();
    ASSERT_TRUE(client.read_frame(frame));
    EXPECT_EQ(frame.at(0).values[48], static_cast<double>(0.02f));
}

TEST_F(Stream, AShortFrameIsNeverDecodedFromStaleBytes) {
    auto& c = add_suit(1);
    BusClient client;
    connect(client);
    ASSERT_TRUE(client.start(settings_for_all(0x41))); // one float quaternion
    BusClient::frame_type frame;
    ASSERT_TRUE(client.read_frame(frame)); // frame 1 (frame 0 went to the flush)
    ASSERT_EQ(frame.at(0).values[0], 1.0);

    // Frame 2 carries a new first value, then the line goes dead after that value.
    c.nodes[0].values.gq[0] = 0.5f;
    // Frame 2 is cut to 13 bytes, the 9-byte header and the first float, and nothing follows
    // frames 0 to 2 to fill the gap. Decoding the buffer anyway would mix the new 0.5 with bytes
    // of frame 1, so the sample must keep 1.0.
    c.faults.truncate = {{2, 9 + 4}};
    c.faults.quiet_after = 3;
    EXPECT_FALSE(client.read_frame(frame));
    EXPECT_EQ(client.get_error_code(), 4);
    EXPECT_EQ(client.get_error_string(),
              "failed to read a complete frame of data from the controller");
    EXPECT_EQ(frame.at(0).values[0], 1.0) << "nothing decoded from a partial frame";
    EXPECT_TRUE(client.is_reading());

    // Setting the limit to the reads already made lets the very next one fail in the driver. The
    // client reports code 4, just as for the short frame.
    c.faults.read_error_after = c.reads;
    EXPECT_FALSE(client.read_frame(frame));
    EXPECT_EQ(client.get_error_code(), 4);
}

TEST_F(Stream, Stop) {
    auto& c = add_suit(1);
    BusClient client;
    connect(client);
    EXPECT_FALSE(client.stop()) << "not streaming";
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    EXPECT_EQ(c.led, 5);
    EXPECT_TRUE(client.stop());
    EXPECT_FALSE(client.is_reading());
    EXPECT_FALSE(c.streaming);
    EXPECT_EQ(c.stop_bytes, 1);
    EXPECT_EQ(c.led, 4);
    EXPECT_EQ(client.frame_size(), 0u);

    // A controller that keeps sending is asked ten times.
    c.faults.keep_streaming = true;
    // The fault affects stopping only, so start succeeds. The first stop sent one byte and this
    // one sends ten, 11 in total. The client leaves its reading state even though stop returns
    // false.
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    EXPECT_FALSE(client.stop());
    EXPECT_EQ(c.stop_bytes, 11);
    EXPECT_FALSE(client.is_reading());
}

TEST_F(Stream, StopFailsOnALostDevice) {
    auto& c = add_suit(1);
    BusClient client;
    connect(client);
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    // stop has to read to learn whether the line has gone quiet. When that read fails in the
    // driver, more stop bytes are pointless and it gives up after one.
    c.faults.read_error_after = c.reads;
    EXPECT_FALSE(client.stop());
    EXPECT_EQ(c.stop_bytes, 1) << "no further rounds";
    EXPECT_FALSE(client.is_reading());
}

TEST_F(Stream, SingleCommandBytes) {
    auto& c = add_suit(1);
    BusClient client;
    connect(client);
    EXPECT_FALSE(client.send_command_streaming(0x40, 1)) << "not streaming";
    EXPECT_FALSE(client.set_sample_flags(1));
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    simulator.clear_traffic();
    // Command and argument share one byte: the upper three bits hold the command and the lower
    // five the argument, 0 to 31. 0x41 has an argument bit set already and 0x20 needs a sixth bit,
    // so both are refused before anything is written. Accepted calls give 0x60 | 5 = 0x65 and 0x40
    // | 6 = 0x46.
    EXPECT_FALSE(client.send_command_streaming(0x41, 0));
    EXPECT_FALSE(client.send_command_streaming(0x40, 0x20));
    EXPECT_FALSE(client.set_sample_flags(32));
    EXPECT_FALSE(client.set_sample_flags(-1));
    EXPECT_TRUE(simulator.traffic().empty());
    EXPECT_TRUE(client.set_sample_flags(5));
    EXPECT_EQ(c.sample_flags, 5);
    EXPECT_TRUE(client.set_controller_led(BusClient::led_status::source_active));
    EXPECT_EQ(c.led, 6);
    EXPECT_EQ(simulator.written(0), (bytes{0x65, 0x46}));

    std::vector<std::uint8_t> buffer(client.frame_size());
    EXPECT_TRUE(client.readBytes(buffer));
    EXPECT_EQ(buffer.size(), client.frame_size());
    EXPECT_FALSE(client.is_overrun());
    c.faults.line_status = 0x02;
    EXPECT_TRUE(client.is_overrun());

    ASSERT_TRUE(client.close());
    EXPECT_EQ(c.stop_bytes, 1) << "close stops the stream";
    // On a closed client the read also empties the vector, so the bytes of the earlier frame
    // cannot be mistaken for new ones.
    EXPECT_FALSE(client.readBytes(buffer));
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(client.is_overrun());
}

// A host that does not read in time: frames that find the bridge full are lost whole, the line
// status says so once, and the frames that fit still decode in order.
TEST_F(Stream, FullBridgeLosesWholeFramesAndReportsAnOverrun) {
    auto& c = add_suit(2);
    c.bridge_buffer = 256;
    simulator.set_traffic_log(false);
    // Real-time pacing is what lets the bridge fill up while the host sleeps. At a period of 1 ms
    // about 100 frames fall due in the 100 ms below, far more than 256 bytes can hold.
    simulator.set_pacing(sim::bus_simulator::pacing::real_time);
    BusClient client;
    connect(client);
    imu_controller_timestep_t timestep;
    imu_controller_timestep_init_h(&timestep, 0.001f);
    ASSERT_TRUE(client.set_controller_timestep(timestep));
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    BusClient::frame_type frame;
    ASSERT_TRUE(client.read_frame(frame));
    client.is_overrun(); // a busy machine may have overrun the small bridge already

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The count is taken before the read. Frames sent after it were either lost or held by the
    // bridge, which has room for 256 / frame_size whole frames; the added one is leeway.
    const std::uint64_t sent = c.frames_sent;
    ASSERT_TRUE(client.read_frame(frame));
    const std::uint64_t held = 256 / client.frame_size() + 1;
    EXPECT_GE(c.frames_lost + held, c.frames_sent - sent) << "all but what the bridge held";
    EXPECT_GT(c.frames_lost, 50u);
    EXPECT_TRUE(client.is_overrun());
    EXPECT_FALSE(client.is_overrun()) << "reported once";
    // Had a frame been lost in part, the reads would no longer begin at a header and would soon
    // fail.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.read_frame(frame)) << i << " " << client.get_error_string();
    }
    EXPECT_TRUE(client.stop());
}

TEST_F(Stream, CloseWhileStreamingTurnsTheLedOff) {
    auto& c = add_suit(1);
    BusClient client;
    connect(client);
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    EXPECT_TRUE(client.close());
    EXPECT_FALSE(c.streaming);
    // A plain stop leaves the LED at 4, while closing goes on to set it to 0.
    EXPECT_EQ(c.led, 0);
    EXPECT_FALSE(c.open);
}

TEST_F(Stream, FromEepromToFrames) {
    auto& c = add_suit(4, 15);
    BusClient client;
    ASSERT_TRUE(client.connect(-1));
    BusClient::node_list nodes;
    ASSERT_TRUE(client.enumerate(nodes));
    ASSERT_EQ(nodes.size(), 4u);

    imu_controller_timestep_t timestep;
    imu_controller_timestep_init_h(&timestep, 0.01f);
    ASSERT_TRUE(client.set_controller_timestep(timestep));
    settings_map settings;
    for (const auto& [id, name] : nodes) {
        imu_eeprom_t eeprom;
        ASSERT_TRUE(client.read_eeprom(id, eeprom)) << name;
        imu_settings_t s;
        imu_settings_init(&s);
        s.channel_flags = 39 | imu_channel_float;
        imu_settings_copy_eeprom(&s, &eeprom);
        imu_settings_copy_timestep(&s, &timestep);
        settings[id] = s;
    }
    ASSERT_TRUE(client.start(settings));
    // The two values fit the period: a rate of 100 over 0.01 s gives one sample.
    EXPECT_EQ(c.nodes[2].settings.num_sample, 1);
    EXPECT_EQ(c.nodes[2].settings.rate_accelerometer, 100.0f);
    BusClient::frame_type frame;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(client.read_frame(frame)) << i;
    }
    EXPECT_EQ(frame.at(3).values[0], 1.0);
    EXPECT_EQ(frame.at(0).values[48], static_cast<double>(0.01f));
    EXPECT_TRUE(client.stop());
    EXPECT_TRUE(client.close());
}

TEST_F(Stream, DemonstrationSuitStreamsAtItsControllerPeriod) {
    simulator.load_demonstration_suit();
    BusClient client;
    ASSERT_TRUE(client.connect(-1));
    BusClient::node_list nodes;
    ASSERT_TRUE(client.enumerate(nodes));
    EXPECT_EQ(nodes.size(), 6u);
    const float period = 0.005f;
    imu_controller_timestep_t timestep;
    imu_controller_timestep_init_h(&timestep, period);
    ASSERT_TRUE(client.set_controller_timestep(timestep));

    // Frames cannot arrive faster than the controller makes them: one per period from start.
    const int frames = 20;
    // The clock starts before start, so the flush can only add to the time measured. Only a lower
    // bound is checked, 20 * 0.005 = 0.1 s, because a busy machine may take longer but can never
    // be faster.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    BusClient::frame_type frame;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(client.read_frame(frame)) << i;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;
    EXPECT_GE(elapsed.count(), frames * period);
    EXPECT_EQ(frame.size(), 6u);
    EXPECT_EQ(frame.at(5).values[40], 16384.0) << "the demonstration nodes lie still, z up";
    EXPECT_TRUE(client.stop());
    EXPECT_TRUE(client.close());
}

} // namespace
} // namespace bus_test
