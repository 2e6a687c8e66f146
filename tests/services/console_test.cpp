#include "foundation/log.hpp"
#include "foundation/whole_file.hpp"
#include "lua/lua_state.hpp"
#include "net/common/foreign_user_client.hpp"
#include "service_fixture.hpp"
#include "services/common/peer_user_settings.hpp"
#include "services/common/service.hpp"
#include "services/service_tcp_configurable.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

using namespace services_test;
using namespace QTX::veltra;

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_shared<console_server>(loop.context.get_executor(), lua, "127.0.0.1", 0,
                                                  feed.hub);
        loop.call([&] {
            server->start();
            return 0;
        });
        port = port_of(server);
    }
    void TearDown() override {
        stop_server(loop, server);
        loop.join();
    }
    std::unique_ptr<peer_process> client(const std::vector<std::string>& requests) {
        std::vector<std::string> argv{"/usr/bin/python3", service_data("console_client.py"), port};
        argv.insert(argv.end(), requests.begin(), requests.end());
        auto peer = std::make_unique<peer_process>(argv);
        EXPECT_EQ(unescape(next_line(*peer)),
                  "text " + Service::description::type_to_xml(Service::console));
        return peer;
    }
    // The replies to the requests, as "STATUS text".
    std::vector<std::string> replies(const std::vector<std::string>& requests) {
        auto peer = client(requests);
        std::vector<std::string> out;
        for (auto line = peer->read_line(kLineWait); line; line = peer->read_line(kLineWait)) {
            if (*line != "sent") {
                out.push_back(line->rfind("reply ", 0) == 0 ? unescape(line->substr(6)) : *line);
            }
        }
        EXPECT_EQ(peer->wait(kLineWait), 0);
        return out;
    }
    std::size_t size() {
        return loop.call([&] { return server->size(); });
    }
    // The system log opened on a file of the test's own, whose path it gives.
    static std::filesystem::path open_system_log(const std::string& name) {
        const auto path = std::filesystem::temp_directory_path() /
                          ("veltra-console-" + name + "-" + std::to_string(::getpid()) + ".json");
        EXPECT_TRUE(QTX::log::log::system_log().open(path.string(), QTX::log::log::json));
        return path;
    }
    // Another server over the same hub and Lua state, made after the test changed a setting.
    std::shared_ptr<console_server> another_server(std::size_t limit = 0,
                                                   std::chrono::milliseconds stall = 0ms) {
        auto made = std::make_shared<console_server>(loop.context.get_executor(), lua, "127.0.0.1",
                                                     0, feed.hub);
        if (limit > 0) {
            made->set_connection_limit(limit);
        }
        if (stall > 0ms) {
            made->set_stall_timeout(stall);
        }
        loop.call([&] {
            made->start();
            return 0;
        });
        return made;
    }

    // A server whose chunks run on `core`'s loop, as they run on the core thread in the service,
    // while its connections are served on the test's loop.
    std::shared_ptr<console_server> lua_beside(io_loop& core) {
        auto made = std::make_shared<console_server>(loop.context.get_executor(), lua, "127.0.0.1",
                                                     0, feed.hub, core.context.get_executor());
        made->start();
        return made;
    }

    hub_feed feed{{}};
    std::shared_ptr<lua_state> lua = std::make_shared<lua_state>();
    io_loop loop;
    std::shared_ptr<console_server> server;
    std::string port;
};

TEST_F(Console, RequestsAndReplies) {
    const struct {
        std::vector<std::string> requests;
        std::vector<std::string> replies;
    } cases[] = {
        {{"return 1 + 1"}, {"0 2\n"}},
        {{"=1 + 1"}, {"0 2\n"}},
        {{"return 'b', nil"}, {"0 b\nnil\n"}},
        // An incomplete chunk is continued on a new line by the next request.
        {{"local n = 0 for i = 1, 3 do", "n = n + i", "end return n"},
         {"2 [string \"console\"]:1: 'end' expected near <eof>\n",
          "2 [string \"console\"]:2: 'end' expected (to close 'for' at line 1) near <eof>\n",
          "0 6\n"}},
        // An error empties the chunk: the next request starts afresh.
        {{"error('boom')", "return 3"}, {"1 [string \"console\"]:1: boom\n...", "0 3\n"}},
        {{"return (", "1)"}, {"2 [string \"console\"]:1: unexpected symbol near <eof>\n", "0 1\n"}},
        // An empty request runs nothing and gets no reply; the next one is read.
        {{"@empty", "return 7"}, {"0 7\n"}},
        {{"x_only_here = 1"}, {"0 "}},
    };
    // A reply given with a trailing "..." is matched up to there (Lua adds a traceback).
    const auto matches = [](const std::string& reply, const std::string& expected) {
        const bool prefix = expected.ends_with("...");
        return prefix ? reply.starts_with(expected.substr(0, expected.size() - 3))
                      : reply == expected;
    };
    for (const auto& c : cases) {
        const auto got = replies(c.requests);
        ASSERT_EQ(got.size(), c.replies.size()) << c.requests.front();
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(matches(got[i], c.replies[i])) << got[i] << " | " << c.replies[i];
        }
    }
}

TEST_F(Console, SessionsShareOneLuaStateAndLeaveTheListWhenTheyEnd) {
    EXPECT_EQ(replies({"shared_value = 42"}), (std::vector<std::string>{"0 "}));
    EXPECT_EQ(replies({"return shared_value"}), (std::vector<std::string>{"0 42\n"}));
    EXPECT_TRUE(QTX::test::wait_for([&] { return size() == 0; }));
}

TEST_F(Console, BinaryChunksAreRefused) {
    const auto bytecode = loop.call([&] { return lua->compile_chunk("return 1"); });
    ASSERT_TRUE(lua_state::is_bytecode_chunk(bytecode));
    raw_client client(port);
    EXPECT_FALSE(client.read_message().empty());
    std::string request(4, '\0');
    request[3] = static_cast<char>(bytecode.size());
    request[2] = static_cast<char>(bytecode.size() >> 8);
    client.send(request + bytecode);
    const auto reply = client.read_message();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.front(), lua_state::status_error);
    EXPECT_NE(reply.find("binary"), std::string::npos) << reply;
}

TEST_F(Console, ARequestPastTheBoundEndsTheConnection) {
    raw_client client(port);
    EXPECT_FALSE(client.read_message().empty());
    // 64 MiB and one byte announced.
    client.send(std::string("\x04\x00\x00\x01", 4));
    EXPECT_TRUE(client.closed_within(kLineWait));
    EXPECT_TRUE(QTX::test::wait_for([&] { return size() == 0; }));
}

TEST_F(Console, AQuitOrRestartAnnouncedOnTheHubLeavesLaterChunksRunning) {
    // Only the manager's own quit arms the interruption; a client may announce these codes.
    feed.hub->set_state_change(state_change(state_change::Quit));
    feed.hub->set_state_change(state_change(state_change::Restart));
    // Past the interruption's grace and many times its instruction count.
    EXPECT_EQ(replies({"local t = os.clock() local n = 0 "
                       "while os.clock() - t < 0.3 do n = n + 1 end return n > 1000"}),
              (std::vector<std::string>{"0 true\n"}));
}

TEST_F(Console, StopClosesEverySessionAndTheListener) {
    auto peer = client({});
    raw_client waiting(port);
    EXPECT_FALSE(waiting.read_message().empty());
    EXPECT_TRUE(QTX::test::wait_for([&] { return size() >= 1; }));
    stop_server(loop, server);
    EXPECT_TRUE(waiting.closed_within(kLineWait));
    EXPECT_EQ(size(), 0u);
    boost::asio::ip::tcp::socket late(waiting.context);
    boost::system::error_code error;
    late.connect(server->local_endpoint(), error);
    EXPECT_TRUE(error);
}

// The console runs whatever it is sent as the service's user: a program of another user of the
// machine is closed before it gets even the description, unless the setting lists that user.
TEST_F(Console, ServesOnlyItsOwnUserRootAndListedUsers) {
    if (!QTX::test::can_switch_user()) {
        GTEST_SKIP() << "the test must run as root to connect as another user";
    }
    const auto marker =
        std::filesystem::temp_directory_path() / ("veltra-console-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    const std::string chunk = "io.open('" + marker.string() + "', 'w'):close() return 'ran'";
    const auto description = Service::description::type_to_xml(Service::console);
    const struct {
        uid_t uid;
        std::string listed;
        bool served;
    } cases[] = {
        {::geteuid(), "", true},
        {QTX::test::kNobody, "", false},
        {QTX::test::kNobody, "1000, 65534", true},
        {QTX::test::kNobody, "1000", false},
    };
    for (const auto& c : cases) {
        feed.hub->write_system_nvp(kAllowUidSetting, c.listed);
        const auto console = another_server();
        const auto outcome =
            QTX::test::exchange_as(c.uid, console->local_endpoint(), framed(chunk), true);
        const std::string label = std::to_string(c.uid) + " listed \"" + c.listed + "\"";
        EXPECT_TRUE(outcome.connected) << label;
        EXPECT_EQ(std::filesystem::exists(marker), c.served) << label;
        if (c.served) {
            EXPECT_NE(outcome.received.find(description), std::string::npos) << label;
            EXPECT_NE(outcome.received.find("ran"), std::string::npos) << label;
        } else {
            EXPECT_TRUE(outcome.closed) << label;
            EXPECT_EQ(outcome.received, "") << label;
        }
        std::filesystem::remove(marker);
        stop_server(loop, console);
    }
}

// Another user's program that connects again and again writes kilobytes to the log, not a line
// per connection: the first refusal names its user, later ones are counted, and the count names
// the last user.
TEST_F(Console, AFloodOfRefusedConnectionsLeavesTheLogSmall) {
    if (!QTX::test::can_switch_user()) {
        GTEST_SKIP() << "the test must run as root to connect as another user";
    }
    const auto path = open_system_log("flood");
    auto& log = QTX::log::log::system_log();
    const std::string nobody = "uid " + std::to_string(QTX::test::kNobody);
    std::string text;
    const auto counted = [&] {
        return QTX::veltra::file_to_string(path, text) &&
               text.find("more not logged, the last for " + nobody) != std::string::npos;
    };
    const auto console = another_server();
    // Without a bound every one of them would leave a line of some 200 bytes.
    const std::size_t made = QTX::test::connect_repeatedly_as(
        QTX::test::kNobody, console->local_endpoint(), 1000, counted);
    stop_server(loop, console);
    EXPECT_TRUE(log.close());
    EXPECT_TRUE(QTX::veltra::file_to_string(path, text));
    std::filesystem::remove(path);

    EXPECT_GE(made, 1000u);
    EXPECT_NE(text.find("console: refused a connection from " + nobody + ", which is not"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("more not logged, the last for " + nobody), std::string::npos) << text;
    EXPECT_LT(text.size(), std::size_t{16} << 10) << text.substr(0, 4096);
}

// A burst of refusals that no later connection follows is still counted in the log once its
// second is over: every refused connection is a line or part of a count, and the count names the
// user.
TEST_F(Console, ABurstOfRefusedConnectionsIsCountedThoughNothingFollows) {
    if (!QTX::test::can_switch_user()) {
        GTEST_SKIP() << "the test must run as root to connect as another user";
    }
    const auto path = open_system_log("burst");
    const std::string nobody = "uid " + std::to_string(QTX::test::kNobody);
    const auto console = another_server();
    const std::size_t made = QTX::test::connect_repeatedly_as(
        QTX::test::kNobody, console->local_endpoint(), 20, [] { return true; });
    EXPECT_GE(made, 20u);

    // Lines that name a refusal, and what the count lines add up to.
    std::string text;
    const auto reported = [&] {
        QTX::veltra::file_to_string(path, text);
        const std::string refusal = "console: refused a connection from " + nobody;
        std::size_t lines = 0;
        for (auto at = text.find(refusal); at != std::string::npos;
             at = text.find(refusal, at + 1)) {
            ++lines;
        }
        const std::regex count("refused connections: ([0-9]+) more not logged, the last for " +
                               nobody);
        for (std::sregex_iterator it(text.begin(), text.end(), count), end; it != end; ++it) {
            lines += std::stoul((*it)[1].str());
        }
        return lines;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reported() < made && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(reported(), made) << text;
    stop_server(loop, console);
    EXPECT_TRUE(QTX::log::log::system_log().close());
    std::filesystem::remove(path);
}

// A chunk continued over many requests is bounded like one request: the request that would take
// it past the bound gets an error and the connection ends. Inside a long comment no request could
// complete it, so the pieces are not parsed again and again on the way.
TEST_F(Console, AContinuedChunkPastTheBoundEndsTheConnection) {
    raw_client client(port);
    EXPECT_FALSE(client.read_message().empty());
    client.send(framed("--[["));
    EXPECT_EQ(client.read_message().front(), lua_state::status_incomplete);
    const std::string piece(std::size_t{8} << 20, 'x');
    for (int i = 0; i < 7; ++i) {
        client.send(framed(piece));
        const auto reply = client.read_message();
        ASSERT_FALSE(reply.empty()) << i;
        EXPECT_EQ(reply.front(), lua_state::status_incomplete) << reply;
    }
    client.send(framed(piece));
    const auto refused = client.read_message();
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front(), lua_state::status_error);
    EXPECT_NE(refused.find("longer than"), std::string::npos) << refused;
    EXPECT_TRUE(client.closed_within(kLineWait));
    EXPECT_TRUE(QTX::test::wait_for([&] { return size() == 0; }));
}

// A large chunk still runs at the very request that completes it, and a large one that is
// wrong still gets Lua's error.
TEST_F(Console, ALargeContinuedChunkRunsWhenItIsComplete) {
    // Above the size up to which every request is parsed, below what one argument of the client
    // may hold.
    const std::string filler(std::size_t{100} << 10, ' ');
    const struct {
        std::vector<std::string> requests;
        std::vector<char> statuses;
        std::string last_reply;
    } cases[] = {
        {{"--[==[", filler, "]] still inside", "]==] return 42"}, {2, 2, 2, 0}, "0 42\n"},
        {{"local n = 0 for i = 1, 3 do" + filler, "n = n + i" + filler, "end return n"},
         {2, 2, 0},
         "0 6\n"},
        {{"local s = 'a\\", "b' .. [[" + filler, "]] do", "end return #s"},
         {2, 2, 2, 0},
         "0 102404\n"},
        {{"return (" + filler, "1 +", ")"},
         {2, 2, 1},
         "1 [string \"console\"]:3: unexpected symbol near ')'"},
    };
    for (const auto& c : cases) {
        const auto got = replies(c.requests);
        ASSERT_EQ(got.size(), c.statuses.size()) << c.requests.front().substr(0, 30);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].front() - '0', c.statuses[i]) << i << ": " << got[i].substr(0, 80);
        }
        EXPECT_TRUE(got.back().starts_with(c.last_reply)) << got.back();
    }
}

// When the service is full, the connection that has waited longest for a request gives way to a
// new one; the others keep working.
TEST_F(Console, AFullServiceLetsTheConnectionIdleLongestGiveWay) {
    const auto console = another_server(2);
    const auto console_port = std::to_string(console->local_endpoint().port());
    raw_client idle(console_port);
    EXPECT_FALSE(idle.read_message().empty());
    raw_client busy(console_port);
    EXPECT_FALSE(busy.read_message().empty());
    busy.send(framed("return 1"));
    EXPECT_EQ(busy.read_message(), std::string(1, lua_state::status_done) + "1\n");
    raw_client newcomer(console_port);
    EXPECT_FALSE(newcomer.read_message().empty());
    EXPECT_TRUE(idle.closed_within(kLineWait));
    for (auto* client : {&busy, &newcomer}) {
        client->send(framed("return 2"));
        EXPECT_EQ(client->read_message(), std::string(1, lua_state::status_done) + "2\n");
    }
    stop_server(loop, console);
}

// A client that stops sending in the middle of a request, or stops taking its reply, is ended
// with a reset once its time is over: it holds no place, no reply and nothing in the kernel's
// queues for as long as it stays connected. The service serves the next client as before.
TEST_F(Console, AClientThatStopsTakingPartIsEnded) {
    const auto console = another_server(0, 300ms);
    const auto console_port = std::to_string(console->local_endpoint().port());
    const auto sessions = [&] { return loop.call([&] { return console->size(); }); };
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"a request cut short", std::string("\0\0\x03\xe8", 4) + "return"},
        {"a reply not taken", framed("return string.rep('x', 16 << 20)")},
    };
    for (const auto& c : cases) {
        raw_client client(console_port);
        EXPECT_FALSE(client.read_message().empty()) << c.name;
        client.send(c.sent);
        // The service ends it by itself, the client reading nothing until then.
        EXPECT_TRUE(QTX::test::wait_for([&] { return sessions() == 0; })) << c.name;
        EXPECT_TRUE(client.closed_within(kLineWait)) << c.name;
        EXPECT_LT(client.received, std::size_t{16} << 20) << c.name;
    }
    raw_client next(console_port);
    EXPECT_FALSE(next.read_message().empty());
    next.send(framed("return 3"));
    EXPECT_EQ(next.read_message(), std::string(1, lua_state::status_done) + "3\n");
    stop_server(loop, console);
}

// What counts is whether the client takes its reply, not how fast: one that reads a large reply
// in small pieces, each well within the time, gets all of it, and a client idle after taking its
// replies keeps its connection however long it waits.
TEST_F(Console, AClientThatKeepsTakingItsReplyOrWaitsIdleIsServed) {
    // A stall time a busy machine's scheduling cannot reach between two pieces.
    const auto console = another_server(0, 1s);
    raw_client client(std::to_string(console->local_endpoint().port()));
    EXPECT_FALSE(client.read_message().empty());
    constexpr std::size_t kReply = std::size_t{1} << 20;
    client.send(framed("return string.rep('y', " + std::to_string(kReply) + ")"));
    const auto head = client.read_exactly(4);
    ASSERT_TRUE(head);
    // The status byte, the text and Lua's line feed.
    std::size_t left = kReply + 2;
    while (left > 0) {
        const auto piece = client.read_exactly(std::min<std::size_t>(left, 16 << 10));
        ASSERT_TRUE(piece) << left << " bytes were not taken";
        left -= piece->size();
        std::this_thread::sleep_for(10ms);
    }
    // Three times the stall time with nothing to do.
    std::this_thread::sleep_for(3s);
    client.send(framed("return 4"));
    EXPECT_EQ(client.read_message(), std::string(1, lua_state::status_done) + "4\n");
    stop_server(loop, console);
}

// Chunks run on the Lua executor (the core thread in the service) while the connections are
// served on their own loop: a command that holds the core thread, as one waiting on a unit does,
// keeps no client from being greeted, and the replies come once the core thread is free. A stop
// while a chunk waits for the core thread ends the connections at once, and the chunk with them.
TEST_F(Console, ClientsAreGreetedWhileTheLuaThreadIsHeld) {
    io_loop core;
    const auto hold_core = [&] { return hold_loop(core.context); };
    const auto console = lua_beside(core);
    const auto console_port = port_of(console);
    const std::string greeting = Service::description::type_to_xml(Service::console);

    auto release = hold_core();
    raw_client first(console_port);
    EXPECT_EQ(first.read_message(), greeting);
    first.send(framed("return 40 + 2"));
    raw_client second(console_port);
    EXPECT_EQ(second.read_message(), greeting);
    release->set_value();
    EXPECT_EQ(first.read_message(), std::string(1, lua_state::status_done) + "42\n");
    second.send(framed("return 'second'"));
    EXPECT_EQ(second.read_message(), std::string(1, lua_state::status_done) + "second\n");

    release = hold_core();
    second.send(framed("ran_after_stop = true"));
    console->stop();
    EXPECT_TRUE(first.closed_within(kLineWait));
    EXPECT_TRUE(second.closed_within(kLineWait));
    // The chunk that waited has nobody to answer once the service stopped: it does not run.
    release->set_value();
    EXPECT_EQ(core.call([&] { return lua->command_line("return ran_after_stop", "test"); }),
              std::string(1, lua_state::status_done) + "nil\n");
    EXPECT_EQ(loop.call([&] { return console->size(); }), 0u);
}

// Requests that wait for the Lua thread are answered in order once it is free, each client its
// own: a chunk Lua finds incomplete goes to the Lua thread and comes back to its session, where
// the next request continues it, and the requests that follow it wait in the socket meanwhile.
TEST_F(Console, RequestsWaitingForTheLuaThreadAreAnsweredInOrder) {
    io_loop core;
    const auto console = lua_beside(core);
    const auto console_port = port_of(console);
    const std::string greeting = Service::description::type_to_xml(Service::console);

    auto release = hold_loop(core.context);
    raw_client first(console_port);
    raw_client second(console_port);
    ASSERT_EQ(first.read_message(), greeting);
    ASSERT_EQ(second.read_message(), greeting);
    first.send(framed("local n = 0 for i = 1, 3 do"));
    first.send(framed("n = n + i"));
    second.send(framed("return 'second'"));
    first.send(framed("end return n"));
    release->set_value();
    const std::string incomplete(1, lua_state::status_incomplete);
    EXPECT_TRUE(first.read_message().starts_with(incomplete + "[string \"console\"]:1:"));
    EXPECT_TRUE(first.read_message().starts_with(incomplete + "[string \"console\"]:2:"));
    EXPECT_EQ(first.read_message(), std::string(1, lua_state::status_done) + "6\n");
    EXPECT_EQ(second.read_message(), std::string(1, lua_state::status_done) + "second\n");
    stop_server(loop, console);
}

// A chunk waiting for the Lua thread when the service stops does not run, though the session it
// came from lives on its loop until every connection of the service has closed: a client that
// sees its connection end, and whoever frees the Lua thread then, finds the chunk given up.
TEST_F(Console, AChunkWaitingWhenTheServiceStopsDoesNotRunOnceItsClientSawTheEnd) {
    io_loop core;
    const auto console = lua_beside(core);
    const auto console_port = port_of(console);
    const std::string greeting = Service::description::type_to_xml(Service::console);

    const auto release = hold_loop(core.context);
    raw_client first(console_port);
    ASSERT_EQ(first.read_message(), greeting);
    first.send(framed("ran_after_stop = true"));
    // Its request is read while these are greeted, and their connections are closed after its own.
    std::vector<std::unique_ptr<raw_client>> others;
    for (int i = 0; i < 100; ++i) {
        others.push_back(std::make_unique<raw_client>(console_port));
        ASSERT_EQ(others.back()->read_message(), greeting);
    }
    console->stop();
    EXPECT_TRUE(first.closed_within(kLineWait));
    release->set_value();
    EXPECT_EQ(core.call([&] { return lua->command_line("return ran_after_stop", "test"); }),
              std::string(1, lua_state::status_done) + "nil\n");
    // The stop is over, and the service counts no more work on the Lua thread's loop.
    EXPECT_EQ(loop.call([&] { return console->size(); }), 0u);
}

} // namespace
