// Stream clients that stop taking part: one that stops reading is ended once it read nothing for
// the stall time, whatever its kernel buffers absorb, its send buffer stays small meanwhile, an
// idle client is not stalled, and a full server makes room only by ending a client that is behind.
#include "foundation/descriptor_limit.hpp"
#include "foundation/log.hpp"
#include "foundation/whole_file.hpp"
#include "net/common/socket_end.hpp"
#include "service_fixture.hpp"
#include "services/service_tcp_configurable.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace services_test;
using namespace QTX::veltra;

// A stream service on the test's loop, and what a client sends to join it (after the
// service's description, for a service that describes itself first).
struct stream_kind {
    const char* name;
    std::function<std::shared_ptr<tcp_server_base>(io_loop&, hub_feed&)> make;
    std::string opening;
    bool described = false;
};

std::string upgrade(const std::string& path) {
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

const stream_kind kPreview{
    "preview",
    [](io_loop& loop, hub_feed& feed) { return make_server<preview_server>(loop, feed.hub); },
    {},
    true};
const stream_kind kConfigurable{
    "configurable",
    [](io_loop& loop, hub_feed& feed) { return make_server<configurable_server>(loop, feed.hub); },
    framed("<configurable><Gq/></configurable>"), true};
const stream_kind kWebSocketStream{
    "monitor /stream",
    [](io_loop& loop, hub_feed& feed) { return make_server<monitor_server>(loop, feed.hub); },
    upgrade("/stream?stride=1"), false};
const stream_kind kWebSocketState{
    "monitor /state",
    [](io_loop& loop, hub_feed& feed) { return make_server<monitor_server>(loop, feed.hub); },
    upgrade("/state"), false};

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
        greet(kind, *client);
        EXPECT_TRUE(QTX::test::wait_for([&] { return size() == joined; }, kLineWait)) << kind.name;
        return client;
    }
    // The client's side of the handshake, on a connection made before.
    static void greet(const stream_kind& kind, raw_client& client) {
        if (kind.described) {
            EXPECT_FALSE(client.read_message().empty()) << kind.name;
        }
        if (!kind.opening.empty()) {
            client.send(kind.opening);
        }
        if (!kind.described) {
            EXPECT_TRUE(client.read_exactly(129)) << kind.name; // the 101 reply
        }
    }
    void publish_until_done(std::chrono::milliseconds interval = 2ms) {
        publisher = std::thread([this, interval] {
            for (int seed = 1; !done; ++seed) {
                feed.publish(seed);
                std::this_thread::sleep_for(interval);
            }
        });
    }
    // Ends the service of one case of a table, so the next starts afresh.
    void end_case() {
        TearDown();
        server = nullptr;
        done = false;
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
    end_case();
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
        end_case();
    }
}

// Nothing is written to a state client until the state changes: waiting is not stalling. The
// stall time leaves the test room to read the upgrade's reply on a busy machine: a reply left
// unread for the stall time is a stall.
TEST_F(StalledStream, AnIdleStateClientOutlivesTheStallTime) {
    start(kWebSocketState, 1s);
    const auto client = join(kWebSocketState, 1);
    std::this_thread::sleep_for(3s);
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
        end_case();
    }
}

// A client that reads everything it is sent, in a thread of its own; it counts what it read and
// notes a read that failed (its connection ended). Given a pause, it reads for a second, then
// reads nothing for the pause, and so on.
struct steady_reader {
    explicit steady_reader(std::unique_ptr<raw_client> c,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : client(std::move(c)) {
        thread = std::thread([this, pause] {
            auto spell = std::chrono::steady_clock::now() + 1s;
            while (!done) {
                if (!client->read_exactly(256, 5s)) {
                    failed = true;
                    return;
                }
                bytes += 256;
                if (pause.count() > 0 && std::chrono::steady_clock::now() >= spell) {
                    std::this_thread::sleep_for(pause);
                    spell = std::chrono::steady_clock::now() + 1s;
                }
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
        end_case();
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
            end_case();
        }
    }
}

// Of several clients behind, a newcomer takes the place of the one behind longest, and of that
// one only.
TEST_F(StalledStream, ANewcomerTakesThePlaceOfTheClientBehindLongest) {
    for (const auto* kind : {&kPreview, &kWebSocketStream}) {
        SCOPED_TRACE(kind->name);
        start(*kind, 120s, 3);
        publish_until_done();
        steady_reader reader(join(*kind, 1));
        const auto first = join(*kind, 2);
        // Each is last seen reading (its greeting) at a look of the stall check, one a second:
        // the second at a later look than the first.
        std::this_thread::sleep_for(1500ms);
        const auto second = join(*kind, 3);
        // Both behind by now, the first longer.
        std::this_thread::sleep_for(2 * tcp_server_base::kBehindTime + 1s);
        raw_client newcomer(port);
        EXPECT_TRUE(QTX::test::wait_for([&] { return !joined(*first); }, kLineWait));
        EXPECT_TRUE(joined(*second));
        EXPECT_TRUE(joined(*reader.client));
        EXPECT_FALSE(reader.failed);
        end_case();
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
        end_case();
    }
}

// Far more clients than ever used to be let into their handshake together connect at once, then
// finish their handshakes: each of them gets its stream.
TEST_F(StalledStream, HundredsOfClientsConnectingTogetherAllStream) {
    constexpr std::size_t kClients = 320;
    // Each test client has a loop of its own (a few descriptors), the service its end.
    const test_support::descriptors_raised descriptors;
    if (descriptors.in_force() != RLIM_INFINITY && descriptors.in_force() < 6 * kClients + 64) {
        GTEST_SKIP() << "the open-files limit is too low for " << kClients << " clients";
    }
    for (const auto* kind : {&kConfigurable, &kWebSocketStream}) {
        SCOPED_TRACE(kind->name);
        start(*kind, tcp_server_base::kStallTimeout);
        std::vector<std::unique_ptr<raw_client>> clients;
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<raw_client>(port));
        }
        // Every one of them is in its handshake now.
        ASSERT_TRUE(QTX::test::wait_for([&] { return open() == kClients; }, kLineWait)) << open();
        for (const auto& client : clients) {
            greet(*kind, *client);
        }
        ASSERT_TRUE(QTX::test::wait_for([&] { return size() == kClients; }, kLineWait)) << size();
        publish_until_done(20ms);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            EXPECT_TRUE(clients[i]->read_exactly(64)) << "client " << i << " got no stream";
        }
        EXPECT_EQ(open(), kClients);
        clients.clear();
        end_case();
    }
}

// Clients of a full service that read every frame but pause for 1.5 s now and then are never
// behind by the stated time: a flood of newcomers is refused, and they keep their streams.
TEST_F(StalledStream, ClientsPausingBrieflyKeepTheirPlacesInAFloodOfNewcomers) {
    constexpr std::size_t kClients = 4;
    for (const auto* kind : {&kPreview, &kWebSocketStream}) {
        SCOPED_TRACE(kind->name);
        start(*kind, tcp_server_base::kStallTimeout, kClients);
        publish_until_done();
        std::vector<std::unique_ptr<steady_reader>> readers;
        for (std::size_t i = 1; i <= kClients; ++i) {
            readers.push_back(std::make_unique<steady_reader>(join(*kind, i), 1500ms));
        }
        // Three pauses each, newcomers coming all the while.
        const auto until = std::chrono::steady_clock::now() + 7500ms;
        while (std::chrono::steady_clock::now() < until) {
            raw_client newcomer(port);
            ASSERT_TRUE(newcomer.closed_within(kLineWait)) << "a newcomer was admitted";
        }
        for (std::size_t i = 0; i < readers.size(); ++i) {
            EXPECT_FALSE(readers[i]->failed) << "client " << i << " was ended";
            EXPECT_TRUE(joined(*readers[i]->client)) << "client " << i;
        }
        EXPECT_EQ(open(), kClients);
        readers.clear();
        end_case();
    }
}

boost::system::error_code end_of(raw_client& client) {
    return QTX::test::end_of(client.socket, kLineWait);
}

std::size_t held_for(const std::string& port, const raw_client& client) {
    return QTX::test::held_for(static_cast<unsigned short>(std::stoi(port)),
                               client.socket.local_endpoint());
}

// A client that stopped reading and is ended for it, by the stall time or to make room for a
// newcomer, is reset: the service's socket is gone with what it held for the client. A client
// that stops in order is closed in order.
TEST_F(StalledStream, AClientEndedForBeingBehindIsResetAndLeavesNothingQueued) {
    for (const bool made_room : {false, true}) {
        for (const auto* kind : {&kPreview, &kWebSocketStream}) {
            SCOPED_TRACE(std::string(kind->name) + (made_room ? ", made room" : ", stalled"));
            start(*kind, made_room ? 120s : 1s, made_room ? 1 : 1024);
            auto client = join(*kind, 1);
            client->socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
            publish_until_done();
            // What the client leaves unread piles up in the service's socket.
            ASSERT_TRUE(QTX::test::wait_for([&] { return held_for(port, *client) > 0; }));
            std::vector<std::unique_ptr<raw_client>> newcomers;
            EXPECT_TRUE(QTX::test::wait_for(
                [&] {
                    if (made_room) {
                        newcomers.push_back(std::make_unique<raw_client>(port));
                        std::this_thread::sleep_for(100ms);
                    }
                    return !joined(*client);
                },
                kLineWait));
            EXPECT_EQ(held_for(port, *client), 0u);
            EXPECT_EQ(end_of(*client), boost::asio::error::connection_reset);
            end_case();
        }
    }
}

TEST_F(StalledStream, AServiceThatStopsClosesItsClientsInOrder) {
    for (const auto* kind : {&kPreview, &kWebSocketStream}) {
        SCOPED_TRACE(kind->name);
        start(*kind, tcp_server_base::kStallTimeout);
        auto client = join(*kind, 1);
        publish_until_done();
        ASSERT_TRUE(client->read_exactly(1024));
        end_case();
        EXPECT_EQ(end_of(*client), boost::asio::error::eof);
    }
}

// A newcomer to a full service that reset before the service took it is still named in the
// line that tells of its refusal.
TEST_F(StalledStream, ARefusedNewcomerThatResetIsNamedInTheLog) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("veltra-stream-reset-" + std::to_string(::getpid()) + ".json");
    auto& log = QTX::log::log::system_log();
    ASSERT_TRUE(log.open(path.string(), QTX::log::log::json));
    // Full with an idle client, which is never behind.
    start(kPreview, tcp_server_base::kStallTimeout, 1);
    const auto held = join(kPreview, 1);
    std::string peer;
    {
        // The loop is held while the newcomer comes and resets.
        std::promise<void> go;
        std::atomic<bool> holding{false};
        boost::asio::post(loop.context, [&holding, wait = go.get_future().share()] {
            holding = true;
            wait.wait();
        });
        ASSERT_TRUE(QTX::test::wait_for([&] { return holding.load(); }));
        raw_client newcomer(port);
        peer = "127.0.0.1:" + std::to_string(newcomer.socket.local_endpoint().port());
        newcomer.socket.set_option(boost::asio::socket_base::linger(true, 0));
        newcomer.socket.close();
        go.set_value();
    }
    std::string text;
    EXPECT_TRUE(QTX::test::wait_for([&] {
        return QTX::veltra::file_to_string(path, text) &&
               text.find("refused the connection of ") != std::string::npos;
    })) << text;
    EXPECT_TRUE(log.close());
    std::filesystem::remove(path);
    EXPECT_NE(text.find("refused the connection of " + peer), std::string::npos) << text;
    EXPECT_EQ(text.find("0.0.0.0:0"), std::string::npos) << text;
}

} // namespace
