#include "service_fixture.hpp"
#include "services/service_tcp_configurable.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace services_test;
using namespace QTX::veltra;

// A Maya command without a body.
std::string maya_command(int code) {
    return std::string("\0\0\0", 3) + static_cast<char>(code) + std::string(4, '\0');
}

// The opening and the channel description, every reply read.
void open_maya(raw_client& client) {
    client.send(std::string("\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x01\x2c", 12));
    EXPECT_TRUE(client.read_exactly(16));
    // The channel description: its head says how long it is.
    client.send(maya_command(4));
    const auto head = client.read_exactly(8);
    ASSERT_TRUE(head);
    const auto size = (std::uint32_t(std::uint8_t((*head)[6])) << 8) | std::uint8_t((*head)[7]);
    EXPECT_TRUE(client.read_exactly(size));
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        server = make_server<monitor_server>(loop, feed.hub);
        server->configure_session = [](QTX::io::base& s) {
            dynamic_cast<session_monitor&>(s).set_opening_timeout(300ms);
        };
        start_on(loop, server);
        port = port_of(server);
    }
    void TearDown() override {
        stop_feeding();
        stop_server(loop, server);
    }
    // Publishes frames at 100 Hz until stopped.
    void feed_frames() {
        feeder = std::thread([this] {
            for (int seed = 1; seed < 6000 && !done; ++seed) {
                feed.publish(seed);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    void stop_feeding() {
        done = true;
        if (feeder.joinable()) {
            feeder.join();
        }
    }
    std::size_t size() {
        return loop.call([&] { return server->size(); });
    }

    hub_feed feed{{"Hips", "Head"}};
    io_loop loop;
    std::shared_ptr<monitor_server> server;
    std::string port;
    std::atomic<bool> done{false};
    std::thread feeder;
};

TEST_F(Monitor, AWebSocketClientGetsTheLiveStream) {
    feed_frames();
    peer_process peer({"/usr/bin/python3", QTX::test::net_data("ws_client.py"),
                       "ws://127.0.0.1:" + port + "/stream?stride=1&configurable=Gq", "2", "4",
                       "1.5"});
    const auto status = peer.wait(60s);
    ASSERT_EQ(status, 0) << peer.output();
    // 1.5 s at 100 Hz, each frame whole and later than the one before.
    EXPECT_GT(std::stoi(peer.output().substr(3)), 50) << peer.output();
    EXPECT_TRUE(QTX::test::wait_for([&] { return size() == 0; }));
}

TEST_F(Monitor, AMayaClientReadsTheHubsChannels) {
    feed_frames();
    peer_process peer({"/usr/bin/python3", QTX::test::net_data("maya_client.py"), port});
    const auto status = peer.wait(60s);
    ASSERT_EQ(status, 0) << peer.output();
    EXPECT_EQ(peer.output().rfind("record 1 2 21 7 Hips\nrecord 2 3 21 7 Head\n", 0), 0u)
        << peer.output();
    EXPECT_NE(peer.output().find("\nclosed\n"), std::string::npos) << peer.output();
}

TEST_F(Monitor, AnyOtherOpeningIsClosedWithoutAReply) {
    const std::string openings[] = {
        "POST /stream",
        "HEAD / HTTP/",
        "GET  /stream",
        std::string("\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x01\x2d", 12),
    };
    for (const auto& opening : openings) {
        raw_client client(port);
        client.send(opening);
        EXPECT_TRUE(client.closed_within(kLineWait)) << opening;
        EXPECT_EQ(client.received, 0u) << opening;
    }
    EXPECT_EQ(size(), 0u);
}

TEST_F(Monitor, AClientThatNeverFinishesItsOpeningIsClosed) {
    for (const std::string sent : {"", "GET /"}) {
        raw_client client(port);
        client.send(sent);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.closed_within(kLineWait)) << sent;
        // Held until the opening time ran out, never served.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << sent;
        EXPECT_EQ(client.received, 0u) << sent;
    }
}

TEST_F(Monitor, StopEndsAHandshakeTheProtocolSessionTookOver) {
    raw_client client(port);
    // A WebSocket opening whose upgrade request never ends.
    client.send("GET /stream HTTP/1.1\r\n");
    ASSERT_FALSE(client.closed_within(200ms));
    const auto started = std::chrono::steady_clock::now();
    stop_server(loop, server);
    EXPECT_TRUE(client.closed_within(kLineWait));
    // Long before the WebSocket session's own deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A Maya client that stops in the middle of a command is ended once the stall time is over; one
// that waits between commands, however long, is served when it asks again.
TEST_F(Monitor, AMayaCommandCutShortEndsTheClientAnIdleOneIsServed) {
    feed_frames();
    auto stalling = make_server<monitor_server>(loop, feed.hub);
    // A stall time a busy machine's scheduling cannot reach while the test reads its replies.
    stalling->set_stall_timeout(1s);
    start_on(loop, stalling);
    const auto stalling_port = port_of(stalling);
    raw_client idle(stalling_port);
    open_maya(idle);
    raw_client cut_short(stalling_port);
    open_maya(cut_short);
    // A data frame asked for with a body announced and never sent whole.
    cut_short.send(std::string("\0\0\0\x05\0\0\0\x10"
                               "ab",
                               10));
    EXPECT_TRUE(cut_short.closed_within(kLineWait));
    // Three times the stall time without a word.
    std::this_thread::sleep_for(3s);
    idle.send(maya_command(5));
    const auto frame = idle.read_exactly(8);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(0, 4), std::string("\0\0\0\x05", 4));
    stop_server(loop, stalling);
}

// A Maya client that asks for replies and takes none of them is reset once the stall time is
// over; one that takes its replies stays.
TEST_F(Monitor, AMayaClientThatTakesNoneOfItsRepliesIsReset) {
    auto stalling = make_server<monitor_server>(loop, feed.hub);
    stalling->set_stall_timeout(1s);
    start_on(loop, stalling);
    const auto stalling_port = port_of(stalling);
    const auto joined = [&] { return loop.call([&] { return stalling->size(); }); };
    raw_client reader(stalling_port);
    open_maya(reader);
    raw_client deaf(stalling_port);
    open_maya(deaf);
    // Past the server's first looks, which found both clients having read all.
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 20; ++i) {
        deaf.send(maya_command(5));
    }
    EXPECT_TRUE(QTX::test::wait_for([&] { return joined() == 1; }));
    reader.send(maya_command(5));
    const auto frame = reader.read_exactly(8);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(0, 4), std::string("\0\0\0\x05", 4));
    EXPECT_TRUE(deaf.closed_within(kLineWait));
    stop_server(loop, stalling);
}

// A Maya client that asks for many replies at once and takes them slowly but steadily is no
// stalled client: it keeps its session past the stall time and gets every reply.
TEST_F(Monitor, AMayaClientThatTakesItsRepliesSlowlyKeepsItsSession) {
    auto stalling = make_server<monitor_server>(loop, feed.hub);
    stalling->set_stall_timeout(1s);
    start_on(loop, stalling);
    raw_client slow(port_of(stalling));
    open_maya(slow);
    constexpr std::size_t kAsked = 5000;
    const std::string reply("\0\0\0\x01\0\0\0\x04\0\0\0\x01", 12);
    std::string asked;
    for (std::size_t i = 0; i < kAsked; ++i) {
        asked += maya_command(1);
    }
    slow.send(asked);
    std::string received;
    // Three times the stall time, a little at a time.
    for (int i = 0; i < 10; ++i) {
        const auto part = slow.read_exactly(2 * reply.size());
        ASSERT_TRUE(part) << i;
        received += *part;
        std::this_thread::sleep_for(300ms);
    }
    const auto rest = slow.read_exactly(kAsked * reply.size() - received.size());
    ASSERT_TRUE(rest);
    received += *rest;
    std::string expected;
    for (std::size_t i = 0; i < kAsked; ++i) {
        expected += reply;
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(loop.call([&] { return stalling->size(); }), 1u);
    stop_server(loop, stalling);
}

} // namespace
