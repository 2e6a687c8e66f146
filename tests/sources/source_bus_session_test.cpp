// The remote bus source's session with a unit: opening at each version, the handshake, the
// failures that close it, closing and shutdown.
#include "foundation/uuid.hpp"
#include "net/wire/ip.hpp"
#include "sources/bus_protocol.hpp"
#include "sources/plain_peer.hpp"
#include "sources/remote_unit_texts.hpp"
#include "sources/source_bus_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace source_bus_test;
namespace bp = QTX::veltra::bus_protocol;

// The table brackets the versions at which the conversation changes: the tree command is there
// from 2.3, the verified handshake by 2.5.1 and JSON from 3.0.0, and what has come in stays for
// the later versions.
TEST(SourceBusSession, OpensASessionInTheFormOfEachVersion) {
    const struct {
        const char* version;
        bool json;
        bool tree_command;
        bool verified;
    } cases[] = {
        {"2.0", false, false, false},  {"2.2", false, false, false}, {"2.3", false, true, false},
        {"2.4.7", false, true, false}, {"2.5.1", false, true, true}, {"2.9.9", false, true, true},
        {"3.0.0", true, true, true},   {"4.2.0", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto hub = make_session_hub();
        remote_unit_emulator unit(unit_options(hub, c.version));
        log_capture log;
        {
            // The inner block ends the session by destroying the source, which has to send "close"
            // by itself; the waits after the block check that the unit got it.
            bus source(hub);
            ASSERT_TRUE(connect(source, unit));
            std::vector<std::string> names;
            EXPECT_TRUE(source.get_channel_list(names));
            EXPECT_EQ(names, (std::vector<std::string>{"Node01", "Node02"}));
            EXPECT_EQ(source.get_hardware_version(), 13u);
            // What is asked for gives way to the unit: a requested step of 0.5 yields 0.01, and in
            // the next lines a range of 9 is brought to 8, which hardware 13 has.
            EXPECT_DOUBLE_EQ(source.compute_time_step(0.5), 0.01);
            EXPECT_EQ(source.compute_gselect(9), 8);
            EXPECT_EQ(bus_test_access::name(source), "unit7");
            EXPECT_EQ(bus_test_access::uuid(source), kUnitUuid);
        }
        ASSERT_TRUE(unit.wait_for_command("close", 10s));
        ASSERT_TRUE(unit.wait_for_sessions_ended(1, 10s));

        // Read after both waits, since the emulator takes in messages at its own pace and the list
        // could otherwise still lack the last ones.
        const auto received = unit.received();
        ASSERT_GE(received.size(), 2u);
        const auto connects = commands(unit, "connect");
        ASSERT_EQ(connects.size(), 1u);
        const auto& entries = connects[0].entries;
        EXPECT_EQ(entries.at("version"), "4.2.0");
        std::string challenge = entries.at("handshake");
        EXPECT_TRUE(QTX::utility::uuid::validate(challenge)) << challenge;
        EXPECT_NE(challenge, kSessionUuid) << "a challenge of the connection, not the process";
        EXPECT_EQ(entries.at("location"), "38,-97,0,'Host Location'");
        EXPECT_FALSE(entries.at("timestamp").empty());
        // The form is checked on commands alone; the raw channel request has the type
        // "configurable" and is left out.
        for (const auto& message : received) {
            if (message.type == "command") {
                EXPECT_EQ(bp::is_json(message.text), c.json) << message.text;
            }
        }
        EXPECT_EQ(commands(unit, "tree").size(), c.tree_command ? 1u : 0u);
        const auto lines = log.take();
        EXPECT_EQ(logged(lines, "accepted without verification"), !c.verified);
    }
}

TEST(SourceBusSession, SendsTheRawChannelRequestRightAfterTheGreeting) {
    auto hub = make_session_hub();
    remote_unit_emulator unit(unit_options(hub, "2.5.2"));
    bus source(hub);
    ASSERT_TRUE(connect(source, unit));
    const auto received = unit.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().text, bp::raw_request());
    EXPECT_EQ(received.front().type, "configurable");
}

// The line that names why a connect to 127.0.0.1 at the port failed.
std::string cause_line(int port, const std::string& cause) {
    return "remote data source at 127.0.0.1, port " + std::to_string(port) + ": " + cause;
}

// Each case starts from the usual options for its version and spoils one step of the conversation,
// be it greeting, connect with its handshake, read or tree, so the logged cause can be tied to
// that step.
TEST(SourceBusSession, RefusesUnitsThatFailTheConversation) {
    const struct {
        const char* name;
        const char* version;
        std::function<void(emulator_options&)> set;
        // Text that must be logged besides the cause: the unit's own error message or the general
        // line on verification. Null where the unit gives no message of its own.
        const char* logged_text;
        const char* cause;
    } cases[] = {
        {"wrong handshake", "2.5.0",
         [](auto& o) { o.handshake = remote_unit_test::handshake_answer::wrong; },
         "failed to verify remote data source", "handshake failed"},
        {"missing handshake", "4.2.0",
         [](auto& o) { o.handshake = remote_unit_test::handshake_answer::missing; },
         "failed to verify remote data source", "handshake failed (the unit gave no answer to it)"},
        {"other handshake pair", "3.0.0",
         [](auto& o) {
             // A unit holding another pair than this one's hub.
             o.hub = source_test::make_hub();
             // The pair goes into a hub of the unit's own, so the source's hub keeps its pair and
             // the answer, though formed in the right way, does not match what the source expects.
             o.hub->write_system_nvp("remote_bus_handshake_constant",
                                     "00000000-0000-0000-0000-000000000000");
         },
         "failed to verify remote data source", "handshake failed"},
        {"connect refused", "4.2.0", [](auto& o) { o.error_on["connect"] = "unit busy"; },
         "unit busy", R"(the unit refused "connect": unit busy)"},
        {"connect refused in XML", "2.5.2", [](auto& o) { o.error_on["connect"] = "unit busy"; },
         "unit busy", R"(the unit refused "connect": unit busy)"},
        // Its error waits unread while the client's writes find the link gone.
        {"refused and closed right after the greeting", "4.2.0",
         [](auto& o) { o.refuse_after_greeting = "unit busy"; }, "unit busy",
         R"(the unit refused "connect": unit busy)"},
        {"read refused", "2.5.2", [](auto& o) { o.error_on["read"] = "no suit attached"; },
         "no suit attached", R"(the unit refused "read": no suit attached)"},
        {"tree refused", "3.1.0", [](auto& o) { o.error_on["tree"] = "no skeleton"; },
         "no skeleton", R"(the unit refused "tree": no skeleton)"},
        {"huge answer to connect", "4.2.0", [](auto& o) { o.huge_length_on.insert("connect"); },
         nullptr, R"(unexpected answer to "connect" (longer than any answer of a unit))"},
        {"huge document", "4.2.0", [](auto& o) { o.huge_length_on.insert("read"); }, nullptr,
         R"(unexpected answer to "read" (longer than any answer of a unit))"},
        {"closed before the greeting", "4.2.0", [](auto& o) { o.hang_up_at_accept = true; },
         nullptr, "connection closed by the unit"},
        {"reset before the greeting", "4.2.0",
         [](auto& o) {
             o.hang_up_at_accept = true;
             // A reset reaches the client as an error and not as a plain end of stream, yet both
             // have to be reported with the same cause.
             o.hang_up = remote_unit_test::hang_up_kind::reset;
         },
         nullptr, "connection closed by the unit"},
        {"greeting length near 4 GiB", "4.2.0", [](auto& o) { o.greeting_length = 0xFFFFFFF0u; },
         nullptr, "unexpected greeting (longer than any answer of a unit)"},
        {"greeting length of 16 MiB + 1", "4.2.0",
         [](auto& o) { o.greeting_length = (16u << 20) + 1; }, nullptr,
         "unexpected greeting (longer than any answer of a unit)"},
    };
    // The oversized lengths are refused from the number alone, without waiting for that much data.
    // 0xFFFFFFF0 is 16 short of 4 GiB, so adding 16 or more to it in 32 bits would wrap round to a
    // small size; (16u << 20) + 1 is 16777217, one above 16 MiB.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = make_session_hub();
        auto options = unit_options(hub, c.version);
        c.set(options);
        remote_unit_emulator unit(options);
        log_capture log;
        bus source(hub);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(connect(source, unit));
        // Less than the 5 s bound of a single read, so a failure has to come from what the unit
        // sent or did and not from a wait that ran out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        // Neither this call nor the close after it may find a session: a failed connect closes
        // what it opened, so there is no list to give and nothing left to close.
        std::vector<std::string> names;
        EXPECT_FALSE(source.get_channel_list(names)) << "the failed session is closed";
        EXPECT_FALSE(source.close_source());
        const auto lines = log.take();
        if (c.logged_text != nullptr) {
            EXPECT_TRUE(logged(lines, c.logged_text));
        }
        if (c.cause != nullptr) {
            EXPECT_TRUE(logged(lines, cause_line(unit.port(), c.cause)));
        }
        EXPECT_TRUE(unit.wait_for_sessions_ended(1, 10s));
    }
}

// The missing answer that is refused at 4.2.0 is let through at 2.4, with a line of severity 1
// that says so. The line gives the version in three numbers, "2.4" as 2.4.0.
TEST(SourceBusSession, AcceptsAnOlderUnitWithoutHandshakeAndSaysSo) {
    auto hub = make_session_hub();
    auto options = unit_options(hub, "2.4");
    options.handshake = remote_unit_test::handshake_answer::missing;
    remote_unit_emulator unit(options);
    log_capture log;
    bus source(hub);
    ASSERT_TRUE(connect(source, unit));
    const auto lines = log.take();
    ASSERT_TRUE(logged(lines, "remote data source \"unit7\" at 127.0.0.1 accepted without "
                              "verification, version 2.4.0"));
    for (const auto& line : lines) {
        if (line.text.find("accepted without verification") != std::string::npos) {
            EXPECT_EQ(line.severity, 1);
        }
    }
}

// Each wait on the unit ends by its bound: 5 s for a read of the session.
TEST(SourceBusSession, AnUnansweredConnectEndsWithinTheReadBound) {
    auto hub = make_session_hub();
    auto options = unit_options(hub);
    options.stall_on.insert("connect");
    remote_unit_emulator unit(options);
    log_capture log;
    bus source(hub);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(connect(source, unit));
    // The lower bound shows that the source really waited, with 100 ms allowed for timers; the
    // upper one stays below 10 s, the time two full reads would take.
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9s);
    EXPECT_TRUE(
        logged(log.take(), cause_line(unit.port(), R"(no answer to "connect" within 5 s)")));
}

// A greeting cut by the read bound ends the session under its own cause: what the unit sends
// after the cut is never read as a message, and nothing more is sent to it.
TEST(SourceBusSession, AGreetingCutByTheReadBoundEndsTheSession) {
    auto hub = make_session_hub();
    auto options = unit_options(hub);
    // Seven seconds outlast the read bound of five, so the rest of the greeting comes when the
    // source has already given up on it.
    options.greeting_pause = 7s;
    remote_unit_emulator unit(options);
    log_capture log;
    bus source(hub);
    EXPECT_FALSE(connect(source, unit));
    EXPECT_TRUE(logged(log.take(), cause_line(unit.port(), "no greeting within 5 s")));
    EXPECT_FALSE(source.close_source()) << "the failed session is closed";
    EXPECT_TRUE(unit.wait_for_sessions_ended(1, 10s));
    // Looked at after the session has ended, when nothing more can arrive on it. Empty means that
    // not even the raw channel request or a "close" was sent.
    EXPECT_TRUE(unit.received().empty());
}

// An address of a documentation network that none of this machine's networks holds.
std::string address_on_no_local_network() {
    for (const char* candidate : {"203.0.113.7", "198.51.100.7", "192.0.2.7"}) {
        const auto address = QTX::zeroconf::ip::make_address(candidate);
        // An unspecified result means that no local network holds the address. The candidates are
        // tried in turn, and an empty text comes back if each of them is on a local network; the
        // test below asserts against that before it uses the host.
        if (QTX::zeroconf::ip::get_address_on_network(address).is_unspecified()) {
            return candidate;
        }
    }
    return {};
}

// What a wrong address meets: no unit at all, or a program that is none. Each failure names its
// cause, at the address and port it was given.
TEST(SourceBusSession, AFailedConnectNamesItsCause) {
    using remote_unit_test::peer_behaviour;
    using remote_unit_test::plain_peer;
    const struct {
        const char* name;
        // A factory and not a peer, so that a peer exists during its own case only. Null leaves
        // the port to refusing_port, where nobody listens.
        std::function<std::unique_ptr<plain_peer>()> peer;
        std::string host;
        // Two time limits show in these texts: opening the connection is given 1 s, an answer over
        // an open connection 5 s.
        const char* cause;
    } cases[] = {
        {"nobody listens", nullptr, "127.0.0.1", "connection refused"},
        {"an unknown name", nullptr, "nowhere-unit", "host not found"},
        {"an address on no local network", nullptr, address_on_no_local_network(),
         "no route to host (no local network reaches it)"},
        {"a host that drops the connection request",
         [] { return std::make_unique<plain_peer>(peer_behaviour::full_queue); }, "127.0.0.1",
         "no answer within 1 s"},
        {"a listener that never says a word",
         [] { return std::make_unique<plain_peer>(peer_behaviour::silent); }, "127.0.0.1",
         R"(no answer to "connect" within 5 s)"},
        {"a listener that hangs up",
         [] { return std::make_unique<plain_peer>(peer_behaviour::hang_up); }, "127.0.0.1",
         "connection closed by the unit"},
        {"a data stream instead of an answer",
         [] { return std::make_unique<plain_peer>(peer_behaviour::stream); }, "127.0.0.1",
         R"(unexpected answer to "connect")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.host.empty());
        auto hub = make_session_hub();
        QTX::veltra::shared_data::discovery_backend backend;
        // Replaces the lookup of names, so "nowhere-unit" finds nothing without a question to the
        // real network. The unspecified address it returns stands for a name that was not found.
        backend.resolve_name = [](const std::string&, const std::string&) {
            return boost::asio::ip::address_v4();
        };
        hub->set_discovery_backend(backend);
        const auto peer = c.peer ? c.peer() : nullptr;
        const refusing_port nobody;
        const int port = peer ? peer->port() : nobody.port();
        log_capture log;
        bus source(hub);
        EXPECT_FALSE(source.connect_to_source(c.host, {{"port", port}}));
        const std::string expected =
            "remote data source at " + c.host + ", port " + std::to_string(port) + ": " + c.cause;
        const auto lines = log.take();
        // Compares whole lines, where logged() accepts a part of one: a cause with more text
        // behind it would not pass here.
        const auto found = std::find_if(lines.begin(), lines.end(),
                                        [&](const auto& line) { return line.text == expected; });
        ASSERT_NE(found, lines.end()) << expected;
        EXPECT_EQ(found->severity, 0) << "an error";
    }
}

// Every connection gets a challenge of its own: an answer recorded from one connection, right
// for its challenge, fails the next.
TEST(SourceBusSession, AnsweringAnEarlierChallengeFails) {
    auto hub = make_session_hub();
    remote_unit_emulator unit(unit_options(hub));
    bus source(hub);
    ASSERT_TRUE(connect(source, unit));
    source.close_source();
    ASSERT_TRUE(connect(source, unit));
    source.close_source();
    auto connects = commands(unit, "connect");
    ASSERT_EQ(connects.size(), 2u);
    const std::string first = connects[0].entries.at("handshake");
    EXPECT_NE(first, connects[1].entries.at("handshake"));

    const auto& key = bp::default_handshake_key();
    // Computed with the emulator's own function and then checked with the source's, so two
    // separate implementations agree on the recording. Without that check a wrong recording would
    // fail the last connect as well and prove nothing about replay.
    const std::string recorded =
        remote_unit_test::make_handshake(key.phrase, key.constant, kUnitUuid, first);
    ASSERT_TRUE(bp::verify_handshake(kUnitUuid, first, recorded)) << "the recording is right";
    auto options = unit_options(hub);
    options.handshake = remote_unit_test::handshake_answer::replayed;
    options.replayed_handshake = recorded;
    // Changes the unit that is already running, so its count of connects goes on and the third one
    // is the replayed case.
    unit.set_options(options);
    log_capture log;
    EXPECT_FALSE(connect(source, unit));
    EXPECT_TRUE(logged(log.take(), cause_line(unit.port(), "handshake failed")));
    connects = commands(unit, "connect");
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_NE(connects[2].entries.at("handshake"), first);
}

TEST(SourceBusSession, GoesOnInXmlWithoutAGreeting) {
    auto hub = make_session_hub();
    auto options = unit_options(hub);
    // Without a version the unit sends no greeting. The source then knows nothing of its version
    // and goes on in XML, without the raw channel request and without insisting on a verified
    // handshake.
    options.version.reset();
    remote_unit_emulator unit(options);
    log_capture log;
    bus source(hub);
    ASSERT_TRUE(connect(source, unit));
    const auto received = unit.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front().name, "connect") << "no raw channel request without a greeting";
    EXPECT_TRUE(bp::is_xml(received.front().text));
    EXPECT_TRUE(logged(log.take(), "accepted without verification, version unknown"));
}

TEST(SourceBusSession, NamesTheUnitByItsAddressWhenItGivesNoHostName) {
    auto hub = make_session_hub();
    auto options = unit_options(hub);
    // The name then falls back to the address the source connected to, so the session is not left
    // without one.
    options.hostname.clear();
    remote_unit_emulator unit(options);
    bus source(hub);
    ASSERT_TRUE(connect(source, unit));
    EXPECT_EQ(bus_test_access::name(source), "127.0.0.1");
}

TEST(SourceBusSession, ResolvesTheAddressItIsGiven) {
    auto hub = make_session_hub();
    remote_unit_emulator unit(unit_options(hub));
    const refusing_port nobody;
    const int unused = nobody.port();

    const auto address = boost::asio::ip::make_address_v4("127.0.0.1");
    QTX::zeroconf::ip::service_info entry;
    entry.hostname = "unit7";
    entry.port = unit.port();
    entry.address = address;

    QTX::veltra::shared_data::discovery_backend backend;
    // Finds nothing for any name, so in this test a host name can be resolved by the host table
    // alone. That is why "unit7" is tried after the entry is inserted and "nowhere-unit" fails.
    backend.resolve_name = [](const std::string&, const std::string&) {
        return boost::asio::ip::address_v4();
    };
    hub->set_discovery_backend(backend);

    bus source(hub);
    EXPECT_TRUE(source.connect_to_source("", port_of(unit))) << "empty uri: 127.0.0.1";
    source.close_source();
    hub->insert_host_address(address, entry);
    EXPECT_TRUE(source.connect_to_source("unit7", port_of(unit))) << "a host name of the table";
    source.close_source();
    log_capture log;
    // The entry in the table has the unit's own port, yet the connect is refused: the port in the
    // parameters goes before the one in the table.
    EXPECT_FALSE(source.connect_to_source("unit7", {{"port", unused}}));
    EXPECT_TRUE(logged(log.take(), "remote data source at unit7 (127.0.0.1), port " +
                                       std::to_string(unused) + ": connection refused"))
        << "the name as given, and where it was found";
    // Put back because a failed connect drops the entry; the next call has to show the same for a
    // unit given by its address.
    hub->insert_host_address(address, entry);
    EXPECT_FALSE(source.connect_to_source("127.0.0.1", {{"port", unused}}));
    EXPECT_TRUE(hub->get_hostname_map().empty()) << "a unit that cannot be reached is dropped";
    EXPECT_FALSE(source.connect_to_source("192.0.2.7", port_of(unit)))
        << "no local address on that network";
    EXPECT_FALSE(source.connect_to_source("nowhere-unit", port_of(unit)));
}

// close_source returns true when it ended a session and false when there was none, before the
// first connect as well as after a close. The repeated calls must not send a second "close"
// either.
TEST(SourceBusSession, ClosingIsHarmlessWhenAlreadyClosed) {
    auto hub = make_session_hub();
    remote_unit_emulator unit(unit_options(hub));
    bus source(hub);
    EXPECT_FALSE(source.close_source());
    ASSERT_TRUE(connect(source, unit));
    EXPECT_TRUE(source.close_source());
    ASSERT_TRUE(unit.wait_for_command("close", 10s));
    EXPECT_FALSE(source.close_source());
    EXPECT_FALSE(source.close_source());
    EXPECT_EQ(commands(unit, "close").size(), 1u);
    std::vector<std::string> names;
    EXPECT_FALSE(source.get_channel_list(names));
    EXPECT_TRUE(names.empty());
}

// An agreed shutdown leaves the session for close_source to end, which is why that call still
// returns true. A refused one closes the session itself, and close_source then finds nothing to
// do.
TEST(SourceBusSession, ShutdownKeepsTheSessionWhenTheUnitAgrees) {
    auto hub = make_session_hub();
    {
        remote_unit_emulator unit(unit_options(hub));
        bus source(hub);
        EXPECT_FALSE(source.remote_shutdown()) << "no session";
        ASSERT_TRUE(connect(source, unit));
        EXPECT_TRUE(source.remote_shutdown());
        EXPECT_TRUE(source.close_source()) << "still open after shutdown";
    }
    auto options = unit_options(hub);
    options.error_on["shutdown"] = "cannot power down";
    remote_unit_emulator unit(options);
    log_capture log;
    bus source(hub);
    ASSERT_TRUE(connect(source, unit));
    EXPECT_FALSE(source.remote_shutdown());
    EXPECT_TRUE(logged(log.take(), "cannot power down"));
    EXPECT_FALSE(source.close_source()) << "a refused shutdown closes";
}

TEST(SourceBusSession, AnswersTheFixedSlotsOfItsKind) {
    // Without a hub or a session the answers are fixed or fall back to defaults, such as hardware
    // version 0 and a time step of 0.01 for a requested 0.002, and the calls that need a unit
    // return false.
    bus source(nullptr);
    EXPECT_EQ(source.get_api_version(), 100000);
    EXPECT_EQ(source.get_plugin_api_version(), 400200);
    EXPECT_EQ(source.get_plugin_name(), "bus");
    EXPECT_TRUE(source.is_realtime_source());
    EXPECT_FALSE(source.is_accelerometer_source());
    EXPECT_TRUE(source.is_bus_source());
    EXPECT_EQ(source.get_hardware_version(), 0u);
    EXPECT_DOUBLE_EQ(source.compute_time_step(0.002), 0.01);
    EXPECT_FALSE(source.update_settings({}));
    EXPECT_FALSE(source.flush_stream());
    std::vector<configuration_node> nodes(1);
    std::vector<imu_eeprom_t> records(1);
    EXPECT_FALSE(source.write_eeprom(nodes, records));
    EXPECT_TRUE(source.error_string().empty());
    EXPECT_FALSE(source.enumerate(nodes)) << "no hub";
    EXPECT_FALSE(source.start_read_from_source({}));
    // Starts with two entries to show that a failed read empties the frame and leaves no old
    // samples in it.
    std::vector<node_t> frame(2);
    EXPECT_FALSE(source.read_frame(frame));
    EXPECT_TRUE(frame.empty());
    EXPECT_FALSE(source.stop_read_from_source());
}

// At hardware 13 a request of 9 becomes 8, 5 becomes 4, 1 is raised to 2, and 16 is kept. Below
// that the largest request is cut down: 16 becomes 8 at version 12, 4 at 11 and 6 at 10. Version 0
// gives 6 for a request of 8.
TEST(SourceBusSession, RangeRuleFollowsTheHardwareVersion) {
    const struct {
        int hardware;
        double requested;
        double range;
    } cases[] = {{13, 2, 2}, {13, 1, 2},  {13, 16, 16}, {13, 9, 8}, {13, 5, 4}, {12, 16, 8},
                 {12, 4, 4}, {11, 16, 4}, {10, 16, 6},  {0, 8, 6},  {14, 8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.hardware << " " << c.requested);
        auto hub = make_session_hub();
        auto options = unit_options(hub);
        // The node_version of this one active node is how the hardware version reaches the source.
        // The session has to be open before compute_gselect is asked, since without one the
        // hardware version is 0.
        options.device_document =
            R"({"type": "node", "items": [{"type": "node", "id": "Node01", "active": true, )"
            R"("node_version": )" +
            std::to_string(c.hardware) + "}]}";
        remote_unit_emulator unit(options);
        bus source(hub);
        ASSERT_TRUE(connect(source, unit));
        EXPECT_EQ(source.compute_gselect(c.requested), c.range);
    }
}

} // namespace
