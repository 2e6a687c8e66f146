#include "lua/lua_state.hpp"
#include "service_fixture.hpp"
#include "services/common/service.hpp"
#include "services/service_tcp_configurable.hpp"

#include <gtest/gtest.h>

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

} // namespace
