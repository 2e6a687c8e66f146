// Stream clients that stop taking part: one that stops reading is ended once it read nothing for
// the stall time, whatever its kernel buffers absorb, its send buffer stays small meanwhile, an
// idle client is not stalled, and a full server makes room only by ending a client that is behind.
#include "foundation/log.hpp"
#include "foundation/whole_file.hpp"
#include "service_fixture.hpp"
#include "services/service_tcp_configurable.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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
    // The client still holds a place among the joined sessions (looked up on the server's side,
    // so the client reads nothing).
    bool joined(const raw_client& client) {
        const auto client_port = client.socket.local_endpoint().port();
        return loop.call([&] {
            return std::any_of(
                server->joined().begin(), server->joined().end(),
                [&](const auto& s) { return s->remote_endpoint().port() == client_port; });
        });
    }
    enum class receive_buffer { small, kernel_default, growing };
    void stalls_within_one_second(const stream_kind& kind, bool reads, receive_buffer buffer);

    hub_feed feed{many_nodes()};
    io_loop loop;
    std::shared_ptr<tcp_server_base> server;
    std::string port;
    std::atomic<bool> done{false};
    std::thread publisher;
};

// A client that stops reading is ended once it read nothing for the stall time. One that reads
// slowly opens its window in small steps, and the kernel takes no new bytes for far longer than
// the stall time; it still reads, so it keeps streaming. Clients on a default socket are judged
// the same, and so is one whose receive buffer keeps growing while it reads nothing (as the
// kernel of some machines grows it by itself), so that the service's own queue keeps draining.
TEST_F(StalledStream, AClientThatStopsReadingIsEndedOneThatReadsSlowlyIsNot) {
    for (const auto buffer :
         {receive_buffer::small, receive_buffer::kernel_default, receive_buffer::growing}) {
        for (const bool reads : {false, true}) {
            for (const auto* kind : {&kPreview, &kWebSocketStream}) {
                SCOPED_TRACE(std::string(kind->name) +
                             (reads ? ", reading slowly" : ", not reading") + ", buffer " +
                             std::to_string(static_cast<int>(buffer)));
                stalls_within_one_second(*kind, reads, buffer);
            }
        }
    }
}

// The stall time in force, with a client on a default socket, as the service runs.
TEST_F(StalledStream, AClientOfADefaultSocketThatNeverReadsIsEndedAfterTheStallTime) {
    start(kPreview, tcp_server_base::kStallTimeout);
    auto client = join(kPreview, 1);
    publish_until_done();
    EXPECT_TRUE(QTX::test::wait_for([&] { return open() == 0; },
                                    tcp_server_base::kStallTimeout + kLineWait))
        << open() << " open";
}

// With a stall time of one second: a client that stops reading is ended, one that reads slowly
// (2 KiB every 100 ms) keeps streaming.
void StalledStream::stalls_within_one_second(const stream_kind& kind, bool reads,
                                             receive_buffer buffer) {
    start(kind, 1s);
    auto client = join(kind, 1);
    // A growing buffer gains 16 KiB every 100 ms (up to the machine's bound).
    int bytes = 4096;
    auto grown = std::chrono::steady_clock::now();
    const auto grow = [&] {
        if (buffer == receive_buffer::kernel_default ||
            (bytes > 4096 && std::chrono::steady_clock::now() - grown < 100ms)) {
            return;
        }
        client->socket.set_option(boost::asio::socket_base::receive_buffer_size(bytes));
        if (buffer == receive_buffer::growing) {
            bytes += 16 << 10;
            grown = std::chrono::steady_clock::now();
        }
    };
    grow();
    publish_until_done();
    if (reads) {
        const auto until = std::chrono::steady_clock::now() + 4s;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(client->read_exactly(2048)) << "ended while it was reading";
            std::this_thread::sleep_for(100ms);
            grow();
        }
        EXPECT_EQ(open(), 1u);
    } else {
        // The frames reach the client at once; then the stall time runs.
        EXPECT_TRUE(QTX::test::wait_for(
            [&] {
                grow();
                return open() == 0;
            },
            1s + kLineWait))
            << open() << " open";
        EXPECT_EQ(size(), 0u);
    }
    TearDown();
    server = nullptr;
    done = false;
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

// Clients that only wait (no frames) keep up with everything they are sent: none of them gives
// way, and the newcomer is closed at once.
TEST_F(StalledStream, AFullServerOfIdleClientsRefusesANewcomer) {
    for (const auto* kind : {&kPreview, &kWebSocketState}) {
        SCOPED_TRACE(kind->name);
        start(*kind, tcp_server_base::kStallTimeout, 3);
        std::vector<std::unique_ptr<raw_client>> held;
        for (std::size_t i = 1; i <= 3; ++i) {
            held.push_back(join(*kind, i));
        }
        ASSERT_EQ(open(), 3u);
        // Long enough for any of them to count as behind, had it anything waiting.
        std::this_thread::sleep_for(2 * tcp_server_base::kBehindTime);
        raw_client newcomer(port);
        EXPECT_TRUE(newcomer.closed_within(kLineWait));
        EXPECT_EQ(open(), 3u);
        for (const auto& client : held) {
            EXPECT_TRUE(joined(*client));
        }
        TearDown();
        server = nullptr;
    }
}

// A client that reads everything it is sent, in a thread of its own; it counts what it read and
// notes a read that failed (its connection ended).
struct steady_reader {
    explicit steady_reader(std::unique_ptr<raw_client> c) : client(std::move(c)) {
        thread = std::thread([this] {
            while (!done) {
                if (!client->read_exactly(256, 5s)) {
                    failed = true;
                    return;
                }
                bytes += 256;
            }
        });
    }
    ~steady_reader() {
        done = true;
        thread.join();
    }
    // Bytes keep coming: more arrive within the bound.
    bool streaming() {
        const auto before = bytes.load();
        return QTX::test::wait_for([&] { return bytes > before; }, kLineWait);
    }
    std::unique_ptr<raw_client> client;
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> bytes{0};
    std::thread thread;
};

// A flood of newcomers to a full service whose clients take every frame: each newcomer is
// refused, and the clients keep their connections and their frames.
TEST_F(StalledStream, AFloodOfNewcomersEndsNoClientThatKeepsUp) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("veltra-stream-flood-" + std::to_string(::getpid()) + ".json");
    auto& log = QTX::log::log::system_log();
    for (const auto* kind : {&kPreview, &kWebSocketStream}) {
        SCOPED_TRACE(kind->name);
        ASSERT_TRUE(log.open(path.string(), QTX::log::log::json));
        // Only a full server's choice may end a client here.
        start(*kind, 120s, 2);
        publish_until_done();
        steady_reader first(join(*kind, 1));
        steady_reader second(join(*kind, 2));
        ASSERT_TRUE(first.streaming());
        const auto until = std::chrono::steady_clock::now() + 3 * tcp_server_base::kBehindTime;
        std::size_t refused = 0;
        while (std::chrono::steady_clock::now() < until) {
            raw_client newcomer(port);
            ASSERT_TRUE(newcomer.closed_within(kLineWait)) << "a newcomer was admitted";
            ++refused;
        }
        EXPECT_TRUE(log.close());
        std::string text;
        EXPECT_TRUE(QTX::veltra::file_to_string(path, text));
        std::filesystem::remove(path);
        // The first refusal is told; the rest of the flood costs a line a second at most.
        EXPECT_NE(text.find("stream service full: refused the connection of 127.0.0.1:"),
                  std::string::npos)
            << text.substr(0, 4096);
        EXPECT_LT(text.size(), std::size_t{16} << 10) << refused << " refused";
        EXPECT_FALSE(first.failed);
        EXPECT_FALSE(second.failed);
        EXPECT_TRUE(first.streaming());
        EXPECT_TRUE(second.streaming());
        EXPECT_TRUE(joined(*first.client));
        EXPECT_TRUE(joined(*second.client));
        EXPECT_EQ(open(), 2u);
        TearDown();
        server = nullptr;
        done = false;
    }
}

// A client that stopped reading (frames wait for it) gives way to a newcomer once it is behind,
// before any stall time ends it; the client that reads keeps its place.
TEST_F(StalledStream, AFullServerEndsAClientThatIsBehindForANewcomer) {
    for (const bool small_buffer : {true, false}) {
        for (const auto* kind : {&kPreview, &kWebSocketStream}) {
            SCOPED_TRACE(std::string(kind->name) +
                         (small_buffer ? ", small receive buffer" : ", default socket"));
            start(*kind, 120s, 2);
            publish_until_done();
            steady_reader reader(join(*kind, 1));
            const auto stopped = join(*kind, 2);
            if (small_buffer) {
                stopped->socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
            }
            std::vector<std::unique_ptr<raw_client>> newcomers;
            EXPECT_TRUE(QTX::test::wait_for(
                [&] {
                    newcomers.push_back(std::make_unique<raw_client>(port));
                    std::this_thread::sleep_for(100ms);
                    return !joined(*stopped);
                },
                kLineWait));
            EXPECT_FALSE(reader.failed);
            EXPECT_TRUE(joined(*reader.client));
            EXPECT_TRUE(reader.streaming());
            TearDown();
            server = nullptr;
            done = false;
        }
    }
}

// A client on this machine that reads a byte now and then keeps reading, so it is never ended;
// its socket must not hold, unread, everything its receive buffer lets in. Once it holds the
// bound unread, it gets no new frames until it has read below it: what it may hold is the bound,
// what was on its way (our send buffer) and what came within one look (with room for a late one).
TEST_F(StalledStream, AClientThatReadsATrickleHoldsLittleUnread) {
    for (const auto* kind : {&kPreview, &kWebSocketStream}) {
        SCOPED_TRACE(kind->name);
        start(*kind, 1s);
        auto client = join(*kind, 1);
        // A receive buffer of megabytes, as the kernel of some machines grows a default one to.
        client->socket.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
        publish_until_done();
        const std::size_t most = QTX::io::base::kMostUnreadByClient + (1u << 20);
        std::size_t held = 0;
        std::size_t read = 0;
        // Long enough for the stream to bring several times the bound.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (held <= most && std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(client->read_exactly(1)) << "ended while it was reading";
            ++read;
            std::this_thread::sleep_for(100ms);
            int unread = 0;
            ASSERT_EQ(::ioctl(client->socket.native_handle(), FIONREAD, &unread), 0);
            held = std::max(held, static_cast<std::size_t>(unread));
        }
        EXPECT_LE(held, most) << "after " << read << " bytes read";
        EXPECT_EQ(open(), 1u);
        TearDown();
        server = nullptr;
        done = false;
    }
}

} // namespace
