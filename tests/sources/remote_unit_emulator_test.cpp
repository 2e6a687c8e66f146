/*
 * Connects a client built on the product's codec and framing to an emulated unit over loopback and
 * checks what comes back. The tests keep one order: fill the options, make the unit, connect, read
 * the greeting, then send commands and read what they bring. The order matters because one
 * connection carries answers, documents and frames alike, so a message left unread would be taken
 * for the next answer. Expected frames come from the emulator's value formula or from a take read
 * separately, and broken connections are told apart by the client's last error.
 */
#include "configuration/configuration.hpp"
#include "net/wire/sdk_client.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/bus_handshake_key.hpp"
#include "sources/bus_protocol.hpp"
#include "sources/remote_unit_emulator.hpp"
#include "takes/info/take_info.hpp"
#include "takes/stream/take_reader.hpp"
#include "takes/stream/unpack_data_node.hpp"

#include <boost/asio/error.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace bp = QTX::veltra::bus_protocol;
using namespace std::chrono_literals;
using remote_unit_test::emulator_options;
using remote_unit_test::remote_unit_emulator;

// The client side as the product's codec speaks it, over the product's framing.
struct unit_client {
    // Sets both timeouts before connecting, so that they are in place for the connect as well. The
    // outcome goes into `connected`, because gtest's ASSERT macros cannot be used in a
    // constructor; a test checks it before it reads.
    explicit unit_client(const remote_unit_emulator& unit, std::chrono::milliseconds timeout = 5s) {
        client.read_timeout = timeout;
        client.write_timeout = timeout;
        connected = client.connect("127.0.0.1", std::to_string(unit.port()));
    }

    // A failed read gives the text "<nothing>" instead of a message, so that it can be compared
    // like any payload; the cause is then in `client.last_error()`.
    std::string next() {
        std::string message;
        return client.read(message) ? message : "<nothing>";
    }

    // Returns just the one message that follows the command. "read" and "tree" send their document
    // first and a state after it, so those callers need another `next()` to take the state off the
    // stream.
    std::string ask(bp::Command command, const bp::entries& values = {}) {
        client.write(bp::construct_command(command, json, values));
        return next();
    }

    // Open to the tests, which shorten its timeouts in the middle of a conversation and look at
    // its last error.
    QTX::io::sdk_client client;
    bool connected = false;
    // The form in which `ask` writes commands. It is not derived from the greeting: a test sets it
    // before its first `ask`, or the commands go out as XML.
    bool json = false;
};

// The values of one frame as the emulator's synthetic generator makes them.
std::vector<float> expected_block(std::uint64_t frame, std::size_t nodes) {
    // Ten values per node, for slots 38 to 47, which the default block mask 0xF000 selects. For
    // frame 3, node 1 and slot 38 the value is (1 + 1) * 100 + 38 + 3 = 241, small enough to be
    // exact as a float and as a 16-bit word.
    std::vector<float> values;
    for (std::size_t n = 0; n < nodes; ++n) {
        for (std::size_t slot = 38; slot < 48; ++slot) {
            values.push_back(static_cast<float>(remote_unit_test::synthetic_value(frame, n, slot)));
        }
    }
    return values;
}

std::vector<float> block_values(const std::string& payload, bool words) {
    std::vector<float> values;
    const std::size_t width = words ? 2 : 4;
    // Stops before an incomplete value at the end, so a payload one byte short merely loses its
    // last value here. Callers therefore check the payload's size first.
    for (std::size_t at = 0; at + width <= payload.size(); at += width) {
        if (words) {
            // Copied out with memcpy because the bytes of a string need not be aligned for the
            // value. Each 16-bit word converts to a float without loss, so both forms compare
            // against the same expected list.
            std::int16_t word = 0;
            std::memcpy(&word, payload.data() + at, 2);
            values.push_back(word);
        } else {
            float value = 0;
            std::memcpy(&value, payload.data() + at, 4);
            values.push_back(value);
        }
    }
    return values;
}

// Walks one session from greeting to close for each form a unit can have: XML with 16-bit words
// before 2.4, XML with floats before 3, JSON with floats from 3 on. A step that leaves a message
// unread would upset all the steps after it.
TEST(RemoteUnitEmulator, HoldsAWholeConversationInTheFormOfItsVersion) {
    const struct {
        const char* version;
        std::uint64_t number;
        bool json;
        bool words;
    } cases[] = {
        {"2.3.1", 200300, false, true},
        {"2.5.2", 200502, false, false},
        {"4.2.0", 400200, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        emulator_options options;
        options.version = c.version;
        options.leftover_frames = 3;
        remote_unit_emulator unit(options);
        unit_client client(unit);
        ASSERT_TRUE(client.connected);

        const std::string greeting = client.next();
        std::uint64_t version = 0;
        ASSERT_TRUE(bp::parse_version(greeting, version)) << greeting;
        EXPECT_EQ(version, c.number);
        EXPECT_EQ(bp::is_json(greeting), c.json);
        client.json = c.json;
        // Written without a read after it: the next message to arrive is already the answer to
        // connect. The request shows up again below, as the first entry of the unit's record.
        ASSERT_TRUE(client.client.write(bp::raw_request()));

        const std::string challenge = "9b2f6c1e-0d4a-4e8b-a3c5-7f1e2d3c4b5a";
        const std::string connected = client.ask(bp::Command::connect, {{"handshake", challenge}});
        ASSERT_TRUE(bp::state_match(connected, bp::State::Connected)) << connected;
        bp::connection_info info;
        ASSERT_TRUE(bp::parse_connection_info(connected, info));
        EXPECT_EQ(info.hostname, options.hostname);
        EXPECT_EQ(info.uuid, options.uuid);
        // The three-argument check uses the built-in pair, which the emulator also uses here
        // because the options name no hub.
        EXPECT_TRUE(bp::verify_handshake(info.uuid, challenge, info.handshake));

        const std::string document = client.ask(bp::Command::read);
        QTX::veltra::configuration configuration;
        EXPECT_TRUE(configuration.read_string(document)) << document;
        // One controller and the two default nodes. The document comes before the state, which is
        // read next.
        EXPECT_EQ(configuration.get_list().size(), 3u);
        EXPECT_TRUE(bp::state_match(client.next(), bp::State::Connected));

        EXPECT_TRUE(bp::is_tree_doc(client.ask(bp::Command::tree, {{"pathname", "x.xml"}}), 3));
        EXPECT_TRUE(bp::state_match(client.next(), bp::State::Connected));

        EXPECT_TRUE(bp::state_match(client.ask(bp::Command::start), bp::State::Reading));
        for (std::uint64_t frame = 0; frame < 5; ++frame) {
            const std::string payload = client.next();
            // Two nodes of ten values each: 40 bytes as words, 80 as floats.
            ASSERT_EQ(payload.size(), 2 * 10 * (c.words ? 2u : 4u));
            EXPECT_EQ(block_values(payload, c.words), expected_block(frame, 2));
        }
        // Not sent through `ask`, whose single read might return a frame that was already under
        // way instead of the answer.
        client.client.write(bp::construct_command(bp::Command::stop, c.json, {}));
        // Frames may still be in flight before the three leftovers and the answer.
        std::string message;
        int frames_after_stop = 0;
        // Frames are skipped until a JSON or XML message comes. The ASSERT inside ends the test
        // when a read fails, as otherwise failing reads could keep the loop going.
        while (!bp::is_json(message = client.next()) && !bp::is_xml(message)) {
            ASSERT_NE(message, "<nothing>");
            ++frames_after_stop;
        }
        // A lower bound and not an exact count: the three leftover frames are certain, but frames
        // sent before the unit saw the stop are counted too.
        EXPECT_GE(frames_after_stop, 3);
        EXPECT_TRUE(bp::state_match(message, bp::State::Connected)) << message;
        EXPECT_TRUE(bp::state_match(client.ask(bp::Command::close), bp::State::Closed));

        const auto received = unit.received();
        std::vector<std::string> names;
        for (const auto& m : received) {
            // The raw channel request is not a command and has no command name, so it is listed by
            // its type, "configurable".
            names.push_back(m.type == "command" ? m.name : m.type);
        }
        const std::vector<std::string> expected{"configurable", "connect", "read", "tree",
                                                "start",        "stop",    "close"};
        EXPECT_EQ(names, expected);
        EXPECT_EQ(received[0].text, bp::raw_request());
        EXPECT_EQ(received[1].entries.at("handshake"), challenge);
    }
}

// A mask in the start command changes the stream: a channel list comes first, then each frame
// holds a record per node with just the channels that are both requested and offered by that node.
// The first node lacks 0x10, so the two records differ in length.
TEST(RemoteUnitEmulator, StreamsPerNodeRecordsAfterAChannelListWhenStartedWithAMask) {
    emulator_options options;
    options.nodes = {{1, "Node01", 0x1 | 0x100 | 0x10000}, {2, "Node02", 0x7f87713}};
    remote_unit_emulator unit(options);
    unit_client client(unit);
    ASSERT_TRUE(client.connected);
    client.json = true;
    client.next();

    const int mask = 0x1 | 0x10 | 0x100;
    ASSERT_TRUE(bp::state_match(client.ask(bp::Command::start, {{"mask", std::to_string(mask)}}),
                                bp::State::Reading));
    // The list arrives between the "Reading" state and the first frame, and it is XML although
    // this conversation is in JSON.
    boost::property_tree::ptree list;
    std::istringstream in(client.next());
    boost::property_tree::read_xml(in, list);
    std::vector<int> masks;
    for (const auto& [key, child] : list.get_child("node")) {
        // Property trees keep an element's attributes in a child called "<xmlattr>", which this
        // check passes over. The root's own mask is not collected.
        if (key == "node") {
            masks.push_back(child.get<int>("<xmlattr>.mask"));
        }
    }
    // The first node offers 0x10101 and 0x111 is requested, which leaves 0x101; the second offers
    // all three requested channels and keeps 0x111.
    ASSERT_EQ(masks, (std::vector<int>{0x1 | 0x100, mask}));

    for (std::uint64_t frame = 0; frame < 3; ++frame) {
        const std::string payload = client.next();
        // Channel 0x1 takes four floats, 0x10 and 0x100 three each, so the records hold 7 and 10
        // floats and a frame has 68 bytes.
        ASSERT_EQ(payload.size(), (7u + 10u) * 4u);
        std::vector<float> floats(payload.size() / 4);
        std::memcpy(floats.data(), payload.data(), payload.size());
        const float* at = floats.data();
        for (std::size_t n = 0; n < masks.size(); ++n) {
            QTX::track::basic_data_node<double> node;
            // The returned pointer is where the next record begins, float 7 for the second node.
            // Unpacking with the wrong mask would shift everything that follows.
            at = bp::unpack_data_node(masks[n], at, node);
            // Slot 0 belongs to channel 0x1 and slot 28 to 0x100, the two channels that both nodes
            // stream.
            EXPECT_EQ(node.values[0], remote_unit_test::synthetic_value(frame, n, 0));
            EXPECT_EQ(node.values[28], remote_unit_test::synthetic_value(frame, n, 28));
        }
    }
}

// Reads the same take twice, once through the product's reader and once through the emulator's
// stream, and compares the rotation of each node frame by frame from the first on.
TEST(RemoteUnitEmulator, PlaysTheFixtureTakeFrameByFrame) {
    const std::filesystem::path info_file =
        std::filesystem::path(VELTRA_TEST_DATA_DIR) / "takes/fixture/take.vTake";
    QTX::veltra::take::info record;
    ASSERT_TRUE(record.load(info_file));
    QTX::veltra::take::reader reader(record, 0u);
    QTX::veltra::take::frame_map expected;
    // Prepares the map that `read_frame` fills below, with one entry per node key.
    ASSERT_TRUE(reader.make_data_map(expected));

    emulator_options options;
    // The keys tie these nodes to the take's samples. Node n of the stream has key n + 1, which
    // the comparison below relies on.
    options.nodes = {{1, "Hips", 0x1}, {2, "Chest", 0x1}, {3, "Head", 0x1}};
    options.frames = remote_unit_test::take_frames(info_file);
    remote_unit_emulator unit(options);
    unit_client client(unit);
    ASSERT_TRUE(client.connected);
    client.json = true;
    client.next();
    ASSERT_TRUE(
        bp::state_match(client.ask(bp::Command::start, {{"mask", "1"}}), bp::State::Reading));
    // Takes the channel list off the stream, so that the loop starts at frame 0.
    client.next();
    for (unsigned long frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(reader.read_frame(frame, expected));
        const std::string payload = client.next();
        ASSERT_EQ(payload.size(), 3u * 4u * 4u);
        std::vector<float> floats(payload.size() / 4);
        std::memcpy(floats.data(), payload.data(), payload.size());
        for (std::size_t n = 0; n < 3; ++n) {
            for (std::size_t i = 0; i < 4; ++i) {
                // The take's values are doubles but the stream carries floats, so the expected
                // value is narrowed the same way before the exact comparison.
                EXPECT_EQ(floats[n * 4 + i], static_cast<float>(expected.at(n + 1).values[i]))
                    << "frame " << frame << " node " << n;
            }
        }
    }
}

TEST(RemoteUnitEmulator, AnswersTheHandshakeRightWrongOrNotAtAllWithTheHubsPair) {
    auto hub =
        std::make_shared<QTX::veltra::shared_data>(std::make_shared<QTX::veltra::configuration>());
    // The setting has to be written before the key is read from the hub, or the key would not hold
    // the changed phrase.
    hub->write_system_nvp(bp::HandshakePhraseSetting, "Other phrase of twenty-nine.:");
    const auto key = bp::read_handshake_key(*hub);
    const struct {
        remote_unit_test::handshake_answer answer;
        bool with_hub;
        bool verifies_with_hub_pair;
        bool verifies_with_builtin_pair;
    } cases[] = {
        {remote_unit_test::handshake_answer::right, true, true, false},
        {remote_unit_test::handshake_answer::right, false, false, true},
        {remote_unit_test::handshake_answer::wrong, true, false, false},
        {remote_unit_test::handshake_answer::missing, true, false, false},
    };
    for (const auto& c : cases) {
        emulator_options options;
        options.handshake = c.answer;
        options.hub = c.with_hub ? hub : nullptr;
        remote_unit_emulator unit(options);
        unit_client client(unit);
        ASSERT_TRUE(client.connected);
        client.json = true;
        client.next();
        bp::connection_info info;
        ASSERT_TRUE(bp::parse_connection_info(
            client.ask(bp::Command::connect, {{"handshake", "challenge"}}), info));
        // Each answer is checked against both pairs. A right answer made with the hub's pair must
        // fail the built-in one and the other way round, which shows that the hub's settings are
        // really used; a wrong or absent answer must fail both.
        EXPECT_EQ(bp::verify_handshake(key, info.uuid, "challenge", info.handshake),
                  c.verifies_with_hub_pair);
        EXPECT_EQ(bp::verify_handshake(info.uuid, "challenge", info.handshake),
                  c.verifies_with_builtin_pair);
    }
}

// Runs one table of faults: `set` turns a fault on in otherwise default options and `check` looks
// for its effect at the client. The helpers below build the checks, and each case gets its own
// unit and connection.
TEST(RemoteUnitEmulator, ShowsTheFaultsItIsAskedFor) {
    const auto answer_error = [](unit_client& client) {
        std::string message;
        EXPECT_TRUE(bp::parse_error_message(client.ask(bp::Command::connect), message));
        EXPECT_EQ(message, "no licence");
    };
    // Only a read that is to time out gets a short bound: a busy machine may hold back for
    // longer what is on its way.
    const auto stalls = [](unit_client& client) {
        client.client.read_timeout = 500ms;
        EXPECT_EQ(client.ask(bp::Command::connect), "<nothing>");
        EXPECT_EQ(client.client.last_error(), boost::asio::error::timed_out);
    };
    const auto huge = [](unit_client& client) {
        // The client gives up on the length prefix alone and reports message_size, not a timeout,
        // although no payload follows.
        EXPECT_EQ(client.ask(bp::Command::connect), "<nothing>");
        EXPECT_EQ(client.client.last_error(), boost::asio::error::message_size);
    };
    const auto frames_then = [](int frames, const std::function<void(unit_client&)>& after) {
        // Captures by value because the returned check runs long after this call has ended. It
        // takes the answer to start and `frames` whole frames of 2 * 10 * 4 = 80 bytes, so that
        // `after` sees the very next message.
        return [frames, after](unit_client& client) {
            client.ask(bp::Command::start);
            for (int i = 0; i < frames; ++i) {
                EXPECT_EQ(client.next().size(), 80u) << i;
            }
            after(client);
        };
    };
    const auto next_times_out = [](unit_client& client) {
        client.client.read_timeout = 500ms;
        EXPECT_EQ(client.next(), "<nothing>");
        EXPECT_EQ(client.client.last_error(), boost::asio::error::timed_out);
    };
    const auto next_is_huge = [](unit_client& client) {
        EXPECT_EQ(client.next(), "<nothing>");
        EXPECT_EQ(client.client.last_error(), boost::asio::error::message_size);
    };
    const auto next_ends = [](unit_client& client) {
        EXPECT_EQ(client.next(), "<nothing>");
        // A unit that closes its side gives eof, while a reset gives connection_reset.
        EXPECT_EQ(client.client.last_error(), boost::asio::error::eof);
    };
    const auto next_short = [](unit_client& client) { EXPECT_EQ(client.next().size(), 79u); };
    // The greeting was read (or failed) before the check.
    const auto greeting_failed = [](boost::system::error_code expected) {
        return [expected](unit_client& client) { EXPECT_EQ(client.client.last_error(), expected); };
    };
    const auto answers = [](unit_client& client) {
        EXPECT_TRUE(bp::state_match(client.ask(bp::Command::connect), bp::State::Connected));
    };
    const auto takes_no_data = [](unit_client& client) {
        EXPECT_TRUE(bp::state_match(client.ask(bp::Command::start), bp::State::Reading));
        // Shortened after the start command, which still has the full bound. The 64 MiB written
        // next are meant to be far more than the socket buffers hold, so the write must run out of
        // time.
        client.client.write_timeout = 500ms;
        EXPECT_FALSE(client.client.write(std::string(64 << 20, 'w')));
        EXPECT_EQ(client.client.last_error(), boost::asio::error::timed_out);
        EXPECT_EQ(client.next().size(), 80u) << "it streams on";
    };
    const auto unsolicited = [](unit_client& client) {
        // One frame has been read before this, so this is the second, after which the state is
        // due; the third shows that the stream goes on.
        EXPECT_EQ(client.next().size(), 80u);
        EXPECT_TRUE(bp::state_match(client.next(), bp::State::Taking));
        EXPECT_EQ(client.next().size(), 80u);
    };

    const struct {
        const char* name;
        std::function<void(emulator_options&)> set;
        std::function<void(unit_client&)> check;
    } cases[] = {
        {"error state", [](auto& o) { o.error_on["connect"] = "no licence"; }, answer_error},
        {"stall", [](auto& o) { o.stall_on.insert("connect"); }, stalls},
        {"huge length", [](auto& o) { o.huge_length_on.insert("connect"); }, huge},
        {"stream stalls", [](auto& o) { o.stall_after_frames = 2; },
         frames_then(2, next_times_out)},
        {"huge frame", [](auto& o) { o.huge_frame_after = 2; }, frames_then(2, next_is_huge)},
        {"connection drops", [](auto& o) { o.close_after_frames = 2; }, frames_then(2, next_ends)},
        {"truncated frames", [](auto& o) { o.truncate_from_frame = 2; },
         frames_then(2, next_short)},
        {"unsolicited states", [](auto& o) { o.unsolicited_every = 2; },
         frames_then(1, unsolicited)},
        {"closes before greeting", [](auto& o) { o.hang_up_at_accept = true; },
         greeting_failed(boost::asio::error::eof)},
        {"resets before greeting",
         [](auto& o) {
             o.hang_up_at_accept = true;
             o.hang_up = remote_unit_test::hang_up_kind::reset;
         },
         greeting_failed(boost::asio::error::connection_reset)},
        {"over-long greeting", [](auto& o) { o.greeting_length = 0xFFFFFFF0u; },
         greeting_failed(boost::asio::error::message_size)},
        {"reset on a command", [](auto& o) { o.reset_on.insert("connect"); },
         [](unit_client& client) {
             EXPECT_EQ(client.ask(bp::Command::connect), "<nothing>");
             EXPECT_EQ(client.client.last_error(), boost::asio::error::connection_reset);
         }},
        {"greeting in two parts", [](auto& o) { o.greeting_pause = 300ms; }, answers},
        {"deaf after start", [](auto& o) { o.deaf_after_start = true; }, takes_no_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator_options options;
        // Has to come before the unit is made, which copies the options for its first connection.
        c.set(options);
        remote_unit_emulator unit(options);
        unit_client client(unit);
        if (!client.connected) {
            // A unit that resets at once may do so before the client has seen its connect
            // through (the socket's error is read once it can be written): the reset then fails
            // the connect itself.
            EXPECT_TRUE(options.hang_up_at_accept &&
                        options.hang_up == remote_unit_test::hang_up_kind::reset);
            EXPECT_EQ(client.client.last_error(), boost::asio::error::connection_reset);
            continue;
        }
        client.json = true;
        // Reads the greeting. For the cases that spoil it this is the read that fails, and their
        // check then looks at the error it left.
        client.next();
        c.check(client);
    }
}

TEST(RemoteUnitEmulator, SendsNoGreetingOrTheGivenTextAndRecordsTheEndOfEachSession) {
    emulator_options options;
    options.version.reset();
    remote_unit_emulator unit(options);
    {
        // A short timeout, since the only read is expected to run out. The inner scope ends the
        // client, and the unit must then count that session as ended.
        unit_client client(unit, 200ms);
        ASSERT_TRUE(client.connected);
        EXPECT_EQ(client.next(), "<nothing>");
        EXPECT_EQ(client.client.last_error(), boost::asio::error::timed_out);
    }
    EXPECT_TRUE(unit.wait_for_sessions_ended(1, 10s));

    options.greeting_text = "<?xml version=\"1.0\"?><service/><error version=\"2.1\"/>";
    // Applies to the next connection, so it comes before the second client is made. The given text
    // is sent although `version` is still empty.
    unit.set_options(options);
    unit_client client(unit);
    std::uint64_t version = 0;
    EXPECT_TRUE(bp::parse_version(client.next(), version));
    EXPECT_EQ(version, 200000u);
    EXPECT_EQ(unit.sessions_started(), 2u);
}

} // namespace
