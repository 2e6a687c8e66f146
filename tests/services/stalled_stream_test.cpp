// Stream clients that stop taking part: one that stops reading is ended once its writes made no
// progress for the stall time, its send buffer stays small meanwhile, an idle client is not
// stalled, and a full server lets the session that progressed least give way to a newcomer.
#include "service_fixture.hpp"
#include "services/service_tcp_configurable.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace services_test;
using namespace QTX::veltra;

// A stream service on the test's loop, and what a client sends to join it.
struct stream_kind {
    const char* name;
    std::function<std::shared_ptr<tcp_server_base>(io_loop&, hub_feed&)> make;
    std::string opening;
};

std::string upgrade(const std::string& path) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

const stream_kind kPreview{
    "preview",
    [](io_loop& loop, hub_feed& feed) { return make_server<preview_server>(loop, feed.hub); },
    {}};
const stream_kind kWebSocketStream{
    "monitor /stream",
    [](io_loop& loop, hub_feed& feed) { return make_server<monitor_server>(loop, feed.hub); },
    upgrade("/stream?stride=1")};
const stream_kind kWebSocketState{
    "monitor /state",
    [](io_loop& loop, hub_feed& feed) { return make_server<monitor_server>(loop, feed.hub); },
    upgrade("/state")};

std::vector<std::string> many_nodes() {
    std::vector<std::string> names;
    for (int i = 0; i < 63; ++i) {
        names.push_back("node" + std::to_string(i));
    }
    return names;
}

// The descriptor of the server's end of a client's connection: the test holds both ends.
int server_end(const boost::asio::ip::tcp::socket& client) {
    const auto local = client.local_endpoint();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == local.port() &&
            ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) {
            return fd;
        }
    }
    return -1;
}

class StalledStream : public ::testing::Test {
protected:
    void start(const stream_kind& kind, std::chrono::milliseconds stall, std::size_t limit = 1024) {
        server = kind.make(loop, feed);
        server->set_stall_timeout(stall);
        server->set_connection_limit(limit);
        start_on(loop, server);
        port = port_of(server);
    }
    void TearDown() override {
        done = true;
        if (publisher.joinable()) {
            publisher.join();
        }
        if (server) {
            stop_server(loop, server);
        }
    }
    // A client that joined: its opening sent, and the server's greeting (the description, or
    // the upgrade's reply) read.
    std::unique_ptr<raw_client> join(const stream_kind& kind, std::size_t joined) {
        auto client = std::make_unique<raw_client>(port);
        if (kind.opening.empty()) {
            EXPECT_FALSE(client->read_message().empty()) << kind.name;
        } else {
            client->send(kind.opening);
            EXPECT_TRUE(client->read_exactly(129)) << kind.name; // the 101 reply
        }
        EXPECT_TRUE(QTX::test::wait_for([&] { return size() == joined; }, kLineWait)) << kind.name;
        return client;
    }
    void publish_until_done() {
        publisher = std::thread([this] {
            for (int seed = 1; !done; ++seed) {
                feed.publish(seed);
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    std::size_t size() {
        return loop.call([&] { return server->size(); });
    }
    std::size_t open() {
        return loop.call([&] { return server->connections(); });
    }

    hub_feed feed{many_nodes()};
    io_loop loop;
    std::shared_ptr<tcp_server_base> server;
    std::string port;
    std::atomic<bool> done{false};
    std::thread publisher;
};

// A client that stops reading is ended once its writes stalled for the stall time. One that
// reads slowly opens its window in small steps, and the kernel takes no new bytes for far longer
// than the stall time; it still reads, so it keeps streaming.
TEST_F(StalledStream, AClientThatStopsReadingIsEndedOneThatReadsSlowlyIsNot) {
    for (const bool reads : {false, true}) {
        for (const auto* kind : {&kPreview, &kWebSocketStream}) {
            SCOPED_TRACE(std::string(kind->name) + (reads ? ", reading slowly" : ", not reading"));
            start(*kind, 1s);
            auto client = join(*kind, 1);
            client->socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
            publish_until_done();
            if (reads) {
                const auto until = std::chrono::steady_clock::now() + 4s;
                while (std::chrono::steady_clock::now() < until) {
                    ASSERT_TRUE(client->read_exactly(2048)) << "ended while it was reading";
                    std::this_thread::sleep_for(100ms);
                }
                EXPECT_EQ(open(), 1u);
            } else {
                // The frames fill both ends' buffers in about a second; then the stall time runs.
                EXPECT_TRUE(QTX::test::wait_for([&] { return open() == 0; }, 1s + kLineWait))
                    << open() << " open";
                EXPECT_EQ(size(), 0u);
            }
            TearDown();
            server = nullptr;
            done = false;
        }
    }
}

TEST_F(StalledStream, TheSendBufferOfAStreamIsSmall) {
    for (const auto* kind : {&kPreview, &kWebSocketStream}) {
        SCOPED_TRACE(kind->name);
        start(*kind, tcp_server_base::kStallTimeout);
        const auto client = join(*kind, 1);
        const int fd = server_end(client->socket);
        ASSERT_GE(fd, 0);
        int bytes = 0;
        socklen_t length = sizeof bytes;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &length), 0);
        EXPECT_GT(bytes, 0);
        EXPECT_LE(bytes, 256 << 10);
        TearDown();
        server = nullptr;
    }
}

// Nothing is written to a state client until the state changes: waiting is not stalling.
TEST_F(StalledStream, AnIdleStateClientOutlivesTheStallTime) {
    start(kWebSocketState, 100ms);
    const auto client = join(kWebSocketState, 1);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(open(), 1u);
    EXPECT_EQ(size(), 1u);
}

TEST_F(StalledStream, AFullServerEndsTheLeastProgressedSessionForANewcomer) {
    for (const auto* kind : {&kPreview, &kWebSocketState}) {
        SCOPED_TRACE(kind->name);
        // Without frames every client is idle; the one idle longest is the first.
        start(*kind, tcp_server_base::kStallTimeout, 3);
        std::vector<std::unique_ptr<raw_client>> held;
        for (std::size_t i = 1; i <= 3; ++i) {
            held.push_back(join(*kind, i));
        }
        ASSERT_EQ(open(), 3u);
        const auto newcomer = join(*kind, 3);
        EXPECT_TRUE(held.front()->closed_within(kLineWait));
        EXPECT_EQ(open(), 3u);
        EXPECT_FALSE(held.back()->closed_within(100ms));
        TearDown();
        server = nullptr;
    }
}

} // namespace
