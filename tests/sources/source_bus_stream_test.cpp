// Streaming from a unit: channel negotiation, the three frame layouts, stream faults, the state
// changes forwarded to the unit, and the drain after "stop".
#include "foundation/real_number.hpp"
#include "sources/source_bus_test_support.hpp"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

using namespace source_bus_test;
using QTX::veltra::state_change;
using remote_unit_test::synthetic_value;

// Every value of a frame from the synthetic generator, seen from the first value of the first
// node: the frame's own offset cancels out.
void expect_synthetic(const std::vector<node_t>& frame, int mask) {
    // The mask picks which slots of a node's values are compared, so a caller may pass fewer
    // channels than the frame carries. The frame must hold at least one node, since frame[0] is
    // read before the loop.
    const auto slots = kavrelmocap::get_channel_index_list(mask);
    // A fatal assertion leaves just this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_FALSE(slots.empty());
    // If the first value is synthetic_value(0, 0, slot) + k, base is k, and the other values must
    // then equal their own synthetic value plus the same k. The comparison is exact, and the
    // frame's number in the stream is not checked.
    const double base = frame[0].values[slots[0]] - synthetic_value(0, 0, slots[0]);
    for (std::size_t n = 0; n < frame.size(); ++n) {
        for (const auto slot : slots) {
            EXPECT_EQ(frame[n].values[slot], synthetic_value(0, n, slot) + base)
                << "node " << n << " slot " << slot;
        }
    }
}

// A unit streaming to a connected source.
struct stream_fixture {
    // Members are built in the order of declaration, so hub copies options.hub before unit takes
    // options by move. Reordering the fields would read the hub from a moved-from object.
    explicit stream_fixture(emulator_options options, std::optional<int> request = std::nullopt)
        : hub(options.hub), unit(std::move(options)), source(hub) {
        // A constructor cannot hold fatal assertions, so the outcome is kept in connected and
        // started, and a test has to assert started before it reads.
        connected = connect(source, unit);
        if (connected && request) {
            // Without a request compute_channel_mask is not called at all, which is a case of its
            // own: the stream then starts without a negotiated mask.
            mask = source.compute_channel_mask(*request);
        }
        started = connected && source.start_read_from_source({});
    }

    // Shared with the unit's options and the source; tests put state changes into it to have them
    // forwarded. Destruction runs in reverse, so the source goes before the unit it is connected
    // to.
    std::shared_ptr<QTX::veltra::shared_data> hub;
    remote_unit_emulator unit;
    bus source;
    bool connected = false;
    bool started = false;
    // The answer to the request, or 0 when none was made or the connection failed.
    int mask = 0;
    // Reused from read to read, so a failed read has the previous frame's nodes to clear.
    std::vector<node_t> frame;
};

// The answers depend on order. In the first case 17825811 is 0x1100013: 0x7000 shares no bit with
// it and gets the whole unit mask, 0x13 is granted, and a second 0x7000 then gets 0x13, the mask
// granted before. "start" carries the last answer in decimal, here "19".
TEST(SourceBusStream, NegotiatesTheChannelMask) {
    const struct {
        const char* name;
        const char* version;
        // Decimal text as the unit reports it. Both an empty text and one that does not parse,
        // such as "19x", lead to the default 0x1100013 on 4.2.0.
        const char* unit_mask;
        std::vector<std::pair<int, int>> requests;
        // Null means that "start" must have no "mask" entry at all, as for version 2.3.
        const char* start_mask;
    } cases[] = {
        {"the unit's mask",
         "4.2.0",
         "17825811",
         {{0x7000, 0x1100013}, {0x13, 0x13}, {0x7000, 0x13}},
         "19"},
        {"an older unit", "2.3", "", {{0x13, 0x7000}, {0, 0x7000}}, nullptr},
        {"a newer unit's default", "4.2.0", "", {{0x8, 0x1100013}, {0x13, 0x13}}, "19"},
        {"a request kept", "2.5.0", "", {{0x87000, 0x87000}}, "552960"},
        {"a mask that is no number", "4.2.0", "19x", {{0, 0x1100013}}, "17825811"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = make_session_hub();
        auto options = unit_options(hub, c.version);
        options.mask = c.unit_mask;
        remote_unit_emulator unit(options);
        bus source(hub);
        ASSERT_TRUE(connect(source, unit));
        // The requests run on one source in table order; a fresh source for each would change the
        // third answer of the first case.
        for (const auto& [requested, answer] : c.requests) {
            EXPECT_EQ(source.compute_channel_mask(requested), answer) << requested;
        }
        ASSERT_TRUE(source.start_read_from_source({}));
        // The command reaches the unit over the connection, so wait for its arrival before looking
        // at what was received.
        ASSERT_TRUE(unit.wait_for_command("start", 10s));
        const auto starts = commands(unit, "start");
        ASSERT_EQ(starts.size(), 1u);
        const auto found = starts[0].entries.find("mask");
        if (c.start_mask == nullptr) {
            EXPECT_EQ(found, starts[0].entries.end());
        } else {
            // Fatal, because the iterator is dereferenced next.
            ASSERT_NE(found, starts[0].entries.end());
            EXPECT_EQ(found->second, c.start_mask);
        }
    }
}

// The version and the request decide the layout, and the same generator values must come out of
// each. Where nodes send per-node records, a node's flags are the request cut to its own mask:
// 0x1013 & 0x1003 gives 0x1003 for the second node.
TEST(SourceBusStream, ReadsFramesInEachLayout) {
    const struct {
        const char* name;
        const char* version;
        std::optional<int> request;
        std::vector<int> node_masks;
        // Channels to compare, which both nodes must hold. With differing nodes that is 0x3,
        // although the first node also sends 0x10.
        int values;
        // Expected flags by node. In the 16-bit case they are 0x7000, the answer version 2.3 gives
        // to a request of 0x13; without a request, in the 32-bit case, they stay 0.
        std::vector<std::uint32_t> flags;
    } cases[] = {
        {"per-node records", "4.2.0", 0x13, {0x7f87713, 0x7f87713}, 0x13, {0x13, 0x13}},
        {"per-node records of differing nodes",
         "3.0.0",
         0x1013,
         {0x7f87713, 0x1003},
         0x3,
         {0x1013, 0x1003}},
        {"16-bit block", "2.3", 0x13, {0x7f87713, 0x7f87713}, 0xF000, {0x7000, 0x7000}},
        {"32-bit block", "2.5.2", std::nullopt, {0x7f87713, 0x7f87713}, 0xF000, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = unit_options(make_session_hub(), c.version);
        options.nodes = {{1, "Node01", c.node_masks[0]}, {2, "Node02", c.node_masks[1]}};
        stream_fixture f(options, c.request);
        ASSERT_TRUE(f.started);
        // Several reads in a row show that a frame is consumed to its exact end; a leftover byte
        // would shift the values of the next one.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(f.source.read_frame(f.frame));
            ASSERT_EQ(f.frame.size(), 2u);
            expect_synthetic(f.frame, c.values);
            EXPECT_EQ(f.frame[0].flags, c.flags[0]);
            EXPECT_EQ(f.frame[1].flags, c.flags[1]);
        }
    }
}

// A block's size follows from nodes, slots and value width: 3 nodes * 4 slots * 2 bytes is 24 with
// words, and * 4 bytes is 48 without. One byte more or less must be refused, as must an empty
// message.
TEST(SourceBusStream, RefusesBlocksThatAreNotExactlyTheirSize) {
    bus source(nullptr);
    // The node count enters the expected size, so it is set directly; this source never connects
    // and needs no hub.
    bus_test_access::set_nodes(source, std::vector<configuration_node>(3));
    const struct {
        bool words;
        std::size_t size;
        bool unpacks;
    } cases[] = {{true, 23, false},  {true, 24, true},  {true, 25, false}, {true, 0, false},
                 {false, 47, false}, {false, 48, true}, {false, 49, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.words << " " << c.size);
        // Four slots: temp and the three of A.
        bus_test_access::set_block(source, 0x1800, c.words);
        std::vector<node_t> nodes(3);
        EXPECT_EQ(source.unpack_frame(std::string(c.size, '\x01'), nodes), c.unpacks);
    }
    std::vector<node_t> none;
    EXPECT_FALSE(source.unpack_frame(std::string(24, '\x01'), none));
}

TEST(SourceBusStream, AFrameThatDoesNotUnpackComesBackEmpty) {
    // Three nodes: 16-bit blocks of four words a node (24 bytes), or per-node records of one
    // quaternion a node (48 bytes); from the third frame on each lacks its last byte.
    const struct {
        const char* version;
        int request;
        // Whether the source must be switched by hand to the 16-bit block of 0x1800, the mask the
        // unit is given below.
        bool block;
        const char* logged_text;
    } cases[] = {
        {"2.3", 0x13, true, "failed to unpack message into frame, size=23"},
        {"4.2.0", 0x1, false, "failed to unpack message into frame, size=47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto options = unit_options(make_session_hub(), c.version);
        // The third node has just channel 0x1, so the per-node case requests 0x1 to get records of
        // equal size: 3 nodes * 4 floats * 4 bytes is 48.
        options.nodes = {{1, "Node01", 0x7f87713}, {2, "Node02", 0x7f87713}, {3, "Node03", 0x1}};
        options.block_mask = 0x1800;
        // Counted from zero: frames 0 and 1 are whole and the third read meets the first short
        // one, of 23 or 47 bytes.
        options.truncate_from_frame = 2;
        auto hub = options.hub;
        remote_unit_emulator unit(options);
        bus source(hub);
        ASSERT_TRUE(connect(source, unit));
        if (c.block) {
            // The source has to unpack with the same mask the unit packs with, or the first two
            // reads would fail as well.
            bus_test_access::set_block(source, 0x1800, true);
        }
        source.compute_channel_mask(c.request);
        ASSERT_TRUE(source.start_read_from_source({}));
        log_capture log;
        std::vector<node_t> frame;
        ASSERT_TRUE(source.read_frame(frame));
        ASSERT_TRUE(source.read_frame(frame));
        // The frame holds nodes before the failing read, so finding it empty afterwards shows that
        // the read cleared it.
        EXPECT_EQ(frame.size(), 3u);
        EXPECT_FALSE(source.read_frame(frame));
        EXPECT_TRUE(frame.empty());
        EXPECT_TRUE(logged(log.take(), c.logged_text));
    }
}

// A stream that breaks off after two frames fails the third read within the session's read
// bound (5 s); the stream is then at an unknown position, so close sends nothing more.
TEST(SourceBusStream, AStreamThatBreaksOffIsReported) {
    const struct {
        const char* name;
        std::function<void(emulator_options&)> set;
        const char* logged_text;
        // The shortest time the failing read may take. A closed connection or an impossible length
        // is noticed without waiting; a silent unit is noticed when the 5 s bound runs out, with
        // 100 ms allowed for timer slack.
        std::chrono::milliseconds at_least;
    } cases[] = {
        {"connection closed", [](auto& o) { o.close_after_frames = 2; },
         "remote data stream interrupted", 0ms},
        {"huge length", [](auto& o) { o.huge_frame_after = 2; }, "remote data stream interrupted",
         0ms},
        {"stalled", [](auto& o) { o.stall_after_frames = 2; },
         "timed out while reading from remote data stream", 4900ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = unit_options(make_session_hub());
        c.set(options);
        stream_fixture f(options, 0x13);
        ASSERT_TRUE(f.started);
        log_capture log;
        ASSERT_TRUE(f.source.read_frame(f.frame));
        ASSERT_TRUE(f.source.read_frame(f.frame));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(f.source.read_frame(f.frame));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, c.at_least);
        // For the stalled unit the window is 4.9 s to 8.9 s, so waiting out the bound twice would
        // fail here.
        EXPECT_LT(took, c.at_least + 4s);
        EXPECT_TRUE(f.frame.empty());
        EXPECT_TRUE(logged(log.take(), c.logged_text));
        f.source.close_source();
        EXPECT_TRUE(commands(f.unit, "close").empty());
    }
}

// A unit that ends the connection in the middle of a stream is seen as gone when it goes:
// "stop" does not wait the read bound for an answer that cannot come, and close sends nothing.
TEST(SourceBusStream, StopOnAConnectionTheUnitEndedReturnsAtOnce) {
    const struct {
        const char* name;
        std::function<void(emulator_options&)> set;
    } cases[] = {
        {"closed", [](auto& o) { o.close_after_frames = 2; }},
        // On the change forwarded after the first frame.
        {"reset", [](auto& o) { o.reset_on.insert("pose"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = unit_options(make_session_hub());
        c.set(options);
        stream_fixture f(options, 0x13);
        ASSERT_TRUE(f.started);
        // Set before the first read, because reading a frame is what sends queued changes; in the
        // second case the resulting "pose" command triggers the reset.
        f.hub->set_state_change(state_change(state_change::SetPose, "pose"));
        // A reset takes frames still unread with it: read until the read fails.
        int frames = 0;
        // The number of frames before the failure is not fixed after a reset. The limit of 1000
        // ends the loop should the connection never break.
        while (frames < 1000 && f.source.read_frame(f.frame)) {
            ++frames;
        }
        ASSERT_LT(frames, 1000);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(f.source.stop_read_from_source());
        f.source.close_source();
        // Below the 5 s read bound, so a single wait for an answer in stop or close would show.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_TRUE(commands(f.unit, "close").empty());
    }
}

// A unit that streams on but takes no data: the first forwarded change that finds no room for
// the write bound ends the forwarding, under its cause. No message follows one the unit may have
// got in part, so stop and close do not wait on the unit again.
TEST(SourceBusStream, AUnitThatTakesNoDataEndsTheForwarding) {
    auto options = unit_options(make_session_hub());
    options.deaf_after_start = true;
    stream_fixture f(options, 0x13);
    ASSERT_TRUE(f.started);
    log_capture log;
    // 100 << 10 is 102400 bytes; 300 such changes make about 30 MB, meant to exceed what the
    // connection buffers while the unit reads nothing.
    const std::string text(100 << 10, 'x');
    for (int i = 0; i < 300; ++i) {
        f.hub->set_state_change(state_change(state_change::User, text));
    }
    const std::string ended = "remote data source at 127.0.0.1, port " +
                              std::to_string(f.unit.port()) +
                              ": state changes no longer forwarded, the unit took no data for 5 s";
    std::vector<log_capture::line> lines;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Reading has to go on, since the changes are sent from read_frame, at most ten a frame. The
    // 30 s deadline leaves ample room for the 5 s write bound.
    while (!logged(lines, ended) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(f.source.read_frame(f.frame)) << "frames still come";
        // Lines are gathered across the takes, so that the search still sees those taken in
        // earlier rounds.
        for (auto& line : log.take()) {
            lines.push_back(std::move(line));
        }
    }
    ASSERT_TRUE(logged(lines, ended));
    // The changes still waiting are dropped when forwarding ends, not kept for a later try.
    EXPECT_EQ(bus_test_access::queued(f.source), 0u);
    f.hub->set_state_change(state_change(state_change::User, "late"));
    EXPECT_EQ(bus_test_access::queued(f.source), 0u) << "nothing is queued any more";
    EXPECT_TRUE(f.source.read_frame(f.frame)) << "the stream is still read";

    const auto started = std::chrono::steady_clock::now();
    // Stop reports failure because "stop" cannot be sent after a message that may be incomplete; 3
    // s is below the write bound, so another wait would be noticed.
    EXPECT_FALSE(f.source.stop_read_from_source());
    f.source.close_source();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(logged(log.take(), "\"stop\" not sent, the unit took no data for 5 s"));
}

TEST(SourceBusStream, StatesBetweenFramesAreNotTakenForFrames) {
    // Four floats a node: a state text is long enough to pass for a frame of two nodes.
    auto options = unit_options(make_session_hub());
    options.unsolicited_every = 1;
    stream_fixture f(options, 0x1);
    ASSERT_TRUE(f.started);
    // A state taken for a frame would give values off the generator's pattern, and one left half
    // read would spoil the reads after it.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(f.source.read_frame(f.frame));
        expect_synthetic(f.frame, 0x1);
    }
}

// Versions are compared as one number, major * 100000 + minor * 100 + patch, so 2.5.2 is 200502.
// The table holds the last version refused and the first accepted for each change; the second half
// checks the User limit on a live stream.
TEST(SourceBusStream, ForwardsStateChangesByRemoteVersion) {
    const struct {
        int code;
        std::uint64_t below;
        std::uint64_t from;
    } cases[] = {{state_change::Take, 199999, 200000},
                 {state_change::SetPose, 200199, 200200},
                 {state_change::SetPoseMarker, 200199, 200200},
                 {state_change::User, 200501, 200502},
                 {state_change::Timecode, 200503, 200504}};
    for (const auto& c : cases) {
        EXPECT_FALSE(QTX::veltra::source::forwards_state_change(c.below, c.code)) << c.code;
        EXPECT_TRUE(QTX::veltra::source::forwards_state_change(c.from, c.code)) << c.code;
        EXPECT_TRUE(QTX::veltra::source::forwards_state_change(400200, c.code)) << c.code;
    }
    // These codes are refused whatever the change's age limit would be, even for 4.2.0, which is
    // 400200.
    for (int code : {0, 2, 3, 10, 11, 14}) {
        EXPECT_FALSE(QTX::veltra::source::forwards_state_change(400200, code)) << code;
    }

    for (const auto& [version, forwarded] :
         std::vector<std::pair<const char*, bool>>{{"2.5.1", false}, {"2.5.2", true}}) {
        SCOPED_TRACE(version);
        stream_fixture f(unit_options(make_session_hub(), version), 0x13);
        ASSERT_TRUE(f.started);
        // A User change goes out as "pipeline_select" with its text as the id. The Take after it
        // is accepted by both versions and so serves as the end mark.
        f.hub->set_state_change(state_change(state_change::User, "2"));
        f.hub->set_state_change(state_change(state_change::Take));
        ASSERT_TRUE(f.source.read_frame(f.frame));
        // The changes go in order: once "take" is there, "pipeline_select" was sent or never is.
        ASSERT_TRUE(f.unit.wait_for_command("take", 10s));
        const auto sent = commands(f.unit, "pipeline_select");
        ASSERT_EQ(sent.size(), forwarded ? 1u : 0u);
        if (forwarded) {
            EXPECT_EQ(sent[0].entries.at("id"), "2");
        }
    }
}

// Eleven changes need two reads: the first sends ten and leaves one queued, the second sends the
// last. This keeps a burst of changes from holding up a frame, and the order must survive the
// split.
TEST(SourceBusStream, SendsAtMostTenChangesAFrame) {
    stream_fixture f(unit_options(make_session_hub()), 0x13);
    ASSERT_TRUE(f.started);
    for (int i = 1; i <= 11; ++i) {
        f.hub->set_state_change(state_change(state_change::SetPose, "pose" + std::to_string(i)));
    }
    // Setting a change just queues it; nothing is sent until a frame is read.
    EXPECT_EQ(bus_test_access::queued(f.source), 11u);
    ASSERT_TRUE(f.source.read_frame(f.frame));
    EXPECT_EQ(bus_test_access::queued(f.source), 1u);
    // The third argument is the number of "pose" commands to wait for.
    ASSERT_TRUE(f.unit.wait_for_command("pose", 10s, 10));
    ASSERT_TRUE(f.source.read_frame(f.frame));
    EXPECT_EQ(bus_test_access::queued(f.source), 0u);
    ASSERT_TRUE(f.unit.wait_for_command("pose", 10s, 11));
    const auto sent = commands(f.unit, "pose");
    ASSERT_EQ(sent.size(), 11u);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(sent[i].entries.at("id"), "pose" + std::to_string(i + 1));
    }
}

// Six changes stay below the limit of ten, so one read sends them. A change without text gives a
// command without its "id" or "data" entry, and a marker is a "pose" with "marker" set to "1".
TEST(SourceBusStream, WritesEachForwardedChangeAsItsCommand) {
    using entry_map = std::map<std::string, std::string>;
    stream_fixture f(unit_options(make_session_hub()), 0x13);
    ASSERT_TRUE(f.started);
    f.hub->set_state_change(state_change(state_change::Take, "2024-05-01T10:00:00Z"));
    f.hub->set_state_change(state_change(state_change::SetPose));
    f.hub->set_state_change(state_change(state_change::SetPoseMarker, "T"));
    f.hub->set_state_change(state_change(state_change::Timecode));
    f.hub->set_state_change(state_change(state_change::Timecode, "01:00:00;00"));
    // Export has no command of its own, so nothing in the expected list stands for it.
    f.hub->set_state_change(state_change(state_change::Export, "take.csv"));
    ASSERT_TRUE(f.source.read_frame(f.frame));
    // The second "sync" is the last command expected; once it has arrived, those before it have
    // too.
    ASSERT_TRUE(f.unit.wait_for_command("sync", 10s, 2));

    std::vector<std::pair<std::string, entry_map>> sent;
    for (const auto& message : f.unit.received()) {
        if (message.name == "take" || message.name == "pose" || message.name == "sync") {
            auto entries = message.entries;
            // The entries repeat the command's name, which is already compared as the first half
            // of the pair.
            entries.erase("name");
            sent.emplace_back(message.name, entries);
        }
    }
    const std::vector<std::pair<std::string, entry_map>> expected{
        {"take", {{"active", "0"}, {"timestamp", "2024-05-01T10:00:00Z"}}},
        {"pose", {}},
        {"pose", {{"id", "T"}, {"marker", "1"}}},
        {"sync", {}},
        {"sync", {{"data", "01:00:00;00"}}},
    };
    EXPECT_EQ(sent, expected);
}

TEST(SourceBusStream, SyncCarriesTheRemoteSystemTime) {
    // The system time is no channel a client asks for; the unit offers it.
    auto options = unit_options(make_session_hub());
    // The unit reports its mask as decimal text, here "262145", and both nodes must hold the same
    // channels for the unit to send them.
    options.mask = std::to_string(0x40001);
    options.nodes = {{1, "Node01", 0x40001}, {2, "Node02", 0x40001}};
    stream_fixture f(options, 0x40001);
    ASSERT_TRUE(f.started);
    log_capture log;
    // Queued before the read, so the command goes out with that read and can carry the system time
    // of the frame just received.
    f.hub->set_state_change(state_change(state_change::Timecode, "01:00:00;00"));
    ASSERT_TRUE(f.source.read_frame(f.frame));
    ASSERT_TRUE(f.unit.wait_for_command("sync", 10s));
    // Slot 50 holds the system time; the "timestamp" entry must be this value in the same text
    // form, so both sides use the same formatter.
    const double systime = f.frame[0].values[50];
    const auto sync = commands(f.unit, "sync");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].entries.at("data"), "01:00:00;00");
    EXPECT_EQ(sync[0].entries.at("timestamp"),
              QTX::format::real_number<double>(8).to_string(systime));
    const auto lines = log.take();
    // Sending the sync also logs the remote and the local time in one line; the values vary, so
    // just its fixed parts are matched.
    const auto found = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.text.starts_with("remote ") && line.text.find(", local ") != std::string::npos;
    });
    ASSERT_NE(found, lines.end());
    EXPECT_EQ(found->severity, 2);
}

// The answer to "stop" counts as a message: with 249 frames left over it is the 250th and still
// read, with 250 it would be the 251st and the drain gives up.
TEST(SourceBusStream, StopDrainsUpToTwoHundredFiftyMessages) {
    const struct {
        int leftover;
        bool stopped;
    } cases[] = {{0, true}, {5, true}, {249, true}, {250, false}, {300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leftover);
        auto options = unit_options(make_session_hub());
        // One frame, then nothing but what follows "stop".
        options.stall_after_frames = 1;
        options.leftover_frames = c.leftover;
        stream_fixture f(options, 0x13);
        ASSERT_TRUE(f.started);
        ASSERT_TRUE(f.source.read_frame(f.frame));
        EXPECT_EQ(f.source.stop_read_from_source(), c.stopped);
        std::vector<std::string> names;
        // Listing the channels needs an open session, so it tells whether stop left the session
        // usable or closed it.
        EXPECT_EQ(f.source.get_channel_list(names), c.stopped) << "a failed stop closes";
    }
}

// A unit that ignores "stop" and goes on streaming slowly holds the drain for one read bound in
// all, not for one per frame.
TEST(SourceBusStream, AStopThatIsNeverAnsweredEndsWithinTheReadBound) {
    auto options = unit_options(make_session_hub());
    options.stall_on.insert("stop");
    // At 20 frames a second about 100 arrive within 5 s, far below the 250 messages the drain
    // accepts, so it is the time bound that ends it. A bound restarted by each frame would not run
    // out, as one comes every 50 ms.
    options.frame_rate = 20;
    stream_fixture f(options, 0x13);
    ASSERT_TRUE(f.started);
    ASSERT_TRUE(f.source.read_frame(f.frame));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.source.stop_read_from_source());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9s);
    EXPECT_FALSE(f.source.close_source()) << "a failed stop closes";
}

// The second node lacks 0x10, so its flags are 0x13 & 0x3, or 0x3. The same flags after the
// restart show that the negotiated mask outlasts a stop without a new request.
TEST(SourceBusStream, StartsAgainAfterAStop) {
    auto options = unit_options(make_session_hub());
    options.nodes = {{1, "Node01", 0x7f87713}, {2, "Node02", 0x3}};
    stream_fixture f(options, 0x13);
    ASSERT_TRUE(f.started);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(f.source.read_frame(f.frame));
            EXPECT_EQ(f.frame[0].flags, 0x13u);
            EXPECT_EQ(f.frame[1].flags, 0x3u);
        }
        ASSERT_TRUE(f.source.stop_read_from_source());
        // The second round ends with the stop, leaving the session open for the fixture to tear
        // down.
        if (round == 0) {
            ASSERT_TRUE(f.source.start_read_from_source({}));
        }
    }
}

TEST(SourceBusStream, ARefusedStartClosesTheSession) {
    auto options = unit_options(make_session_hub());
    options.error_on["start"] = "suit not ready";
    auto hub = options.hub;
    remote_unit_emulator unit(options);
    bus source(hub);
    ASSERT_TRUE(connect(source, unit));
    log_capture log;
    EXPECT_FALSE(source.start_read_from_source({}));
    // The unit's own error text must reach the log, since the return value tells nothing but the
    // failure.
    EXPECT_TRUE(logged(log.take(), "suit not ready"));
    EXPECT_FALSE(source.close_source()) << "already closed";
}

// State changes arrive on other threads while sessions open, stream and close: none may reach a
// source that closed or went away, and none is held across sessions.
TEST(SourceBusStream, StateListenerOutlivesNoSource) {
    auto hub = make_session_hub();
    remote_unit_emulator unit(unit_options(hub));
    std::atomic<bool> done{false};
    std::thread emitter([&] {
        while (!done.load()) {
            hub->set_state_change(state_change(state_change::SetPose, "p"));
            std::this_thread::sleep_for(50us);
        }
    });
    for (int round = 0; round < 10; ++round) {
        auto source = std::make_unique<bus>(hub);
        ASSERT_TRUE(connect(*source, unit));
        source->compute_channel_mask(0x13);
        ASSERT_TRUE(source->start_read_from_source({}));
        std::vector<node_t> frame;
        ASSERT_TRUE(source->read_frame(frame));
        // Even rounds close first and then destroy; odd rounds destroy the source while it still
        // streams, so its destructor has to end the listening itself.
        if (round % 2 == 0) {
            source->close_source();
            // The emitter is still running here, so an empty queue shows both that close dropped
            // what was waiting and that later changes are no longer taken.
            EXPECT_EQ(bus_test_access::queued(*source), 0u);
        }
        source.reset();
    }
    // The flag has to be set before the join, or the emitter's loop would not end; the hub must
    // outlive the thread, which uses it by reference.
    done = true;
    emitter.join();
}

} // namespace
