/*
 * Runs the blocking SDK client against real peers: a Python process that frames messages by
 * itself, and local listeners that stay silent, refuse or drop handshakes. The tests follow a link
 * from connect through read and write, and check the result, last_error() and whether the socket
 * is still open. A timeout leaves the socket open, while an oversized length closes it. Time
 * limits have wide upper bounds, so that a slow host does not fail them.
 */
#include "net/common/peer_process.hpp"
#include "net/wire/sdk_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using QTX::io::sdk_client;
using QTX::test::peer_process;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The sample messages of the Python peer.
std::string sample(std::size_t index, std::size_t size) {
    if (size == 5) {
        return "hello";
    }
    std::string out(size, '\0');
    for (std::size_t j = 0; j < size; ++j) {
        // A period of 251 does not line up with blocks of 256 or 65536 bytes, so a lost or
        // repeated block shows. The index shifts the start: message 2 begins with 14 and wraps to
        // 0 at j = 237.
        out[j] = static_cast<char>((index * 7 + j) % 251);
    }
    return out;
}
// The position in this list is the index given to sample(), so order and sizes must match what the
// Python server sends.
const std::vector<std::size_t> kSampleSizes{0, 5, 256, 65536, 1, 100000, 3, 300000};

// A Python server in the given mode, with its port read from its first line.
struct python_server {
    // If no line comes within 20 seconds the port stays empty, which a test can check before it
    // connects.
    explicit python_server(const std::string& mode)
        : peer({"/usr/bin/python3", QTX::test::net_data("framed_peer.py"), "server", mode}) {
        if (const auto line = peer.read_line(20s)) {
            port = *line;
        }
    }
    peer_process peer;
    std::string port;
};

// A timeout of zero means no deadline. The last flag chooses between a client with its own
// io_context and one on the context of the caller.
struct exchange_case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool owner_context;
};

TEST(SdkClient, ReadsAndWritesFramedMessagesSplitAndCoalescedByAPythonServer) {
    const std::vector<exchange_case> cases{
        {"blocking", 0ms, false}, {"deadline", 5000ms, false}, {"owner's loop", 5000ms, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        python_server server("sample");
        ASSERT_FALSE(server.port.empty()) << server.peer.output();
        boost::asio::io_context owner;
        // Optional, so that the constructor can be chosen at run time. It is declared after owner
        // and so destroyed before the context it may use.
        std::optional<sdk_client> client;
        if (c.owner_context) {
            client.emplace(owner);
        } else {
            client.emplace();
        }
        client->read_timeout = c.timeout;
        client->write_timeout = c.timeout;
        ASSERT_TRUE(client->connect("127.0.0.1", server.port)) << client->last_error().message();
        for (std::size_t i = 0; i < kSampleSizes.size(); ++i) {
            // Old content must be replaced whole, also by the first message, whose length is zero.
            std::string payload = "stale";
            ASSERT_TRUE(client->read(payload)) << i << client->last_error().message();
            EXPECT_EQ(payload, sample(i, kSampleSizes[i])) << i;
        }
        // The server sends this back unchanged, so one exchange checks the framing in both
        // directions.
        const std::string request(70000, 'r');
        ASSERT_TRUE(client->write(request));
        std::string reply;
        ASSERT_TRUE(client->read(reply));
        EXPECT_EQ(reply, request);
        EXPECT_FALSE(client->last_error());
        EXPECT_EQ(server.peer.wait(20s), 0) << server.peer.output();
    }
}

TEST(SdkClient, PayloadCutShortByThePeerFails) {
    python_server server("cut");
    sdk_client client;
    client.read_timeout = 5000ms;
    ASSERT_TRUE(client.connect("127.0.0.1", server.port));
    std::string payload;
    EXPECT_FALSE(client.read(payload));
    // The stream ended before the announced length was reached, so the read must fail and not hand
    // over a short message as whole.
    EXPECT_EQ(client.last_error(), boost::asio::error::eof);
}

TEST(SdkClient, OversizedLengthFailsBeforeSizingAndClosesTheLink) {
    python_server server("huge");
    sdk_client client;
    client.read_timeout = 5000ms;
    ASSERT_TRUE(client.connect("localhost", server.port));
    std::string payload = "unchanged";
    EXPECT_FALSE(client.read(payload));
    EXPECT_EQ(client.last_error(), boost::asio::error::message_size);
    // The length is checked before the string is resized, so a huge header costs no memory and
    // leaves the old content.
    EXPECT_EQ(payload, "unchanged");
    EXPECT_FALSE(client.socket().is_open());
    // Waits for the exit first, so that the output is complete. Its last line shows that the
    // server itself saw the link close.
    EXPECT_EQ(server.peer.wait(20s), 0);
    EXPECT_EQ(server.peer.output(), server.port + "\nclosed\n");
}

// A listener that completes connections in the kernel and never says a word.
struct silent_server {
    // Port 0 lets the kernel choose a free one, which port() reports. The context is declared
    // before the acceptor because members are built in that order.
    silent_server()
        : acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
    std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
    boost::asio::io_context context;
    tcp::acceptor acceptor;
};

TEST(SdkClient, ReadTimesOutAgainstASilentServerAndTheLinkStaysUsable) {
    silent_server server;
    sdk_client client;
    client.read_timeout = 100ms;
    ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
    std::string payload;
    const auto start = clock_type::now();
    EXPECT_FALSE(client.read(payload));
    const auto elapsed = clock_type::now() - start;
    // Slightly under the 100 ms timeout, as a margin for the timer; the point is that the read did
    // wait.
    EXPECT_GE(elapsed, 95ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(client.last_error().value(), ETIMEDOUT);
    EXPECT_TRUE(client.socket().is_open());

    // Nothing of the stream was taken: the next message reads whole.
    auto peer = server.acceptor.accept();
    // A plain array without a terminating zero, so exactly six bytes go out: the length 2 and the
    // two letters.
    const char message[] = {0, 0, 0, 2, 'o', 'k'};
    boost::asio::write(peer, boost::asio::buffer(message));
    EXPECT_TRUE(client.read(payload));
    EXPECT_EQ(payload, "ok");
}

TEST(SdkClient, WriteTimesOutAgainstAPeerThatNeverReads) {
    silent_server server;
    sdk_client client;
    client.write_timeout = 100ms;
    ASSERT_TRUE(client.connect("127.0.0.1", server.port()));
    // 32 MiB is meant to be far more than the socket buffers on both ends take in, so the write
    // has to wait for a reader that never comes.
    const std::string payload(32 << 20, 'w');
    const auto start = clock_type::now();
    EXPECT_FALSE(client.write(payload));
    EXPECT_LT(clock_type::now() - start, 5s);
    EXPECT_EQ(client.last_error().value(), ETIMEDOUT);
    EXPECT_TRUE(client.socket().is_open());
}

TEST(SdkClient, RefusedConnectFailsWithoutWaitingForTheDeadline) {
    // Bound, never listening, for the whole test: a port merely given back could be taken by
    // another test program running alongside before the connect.
    boost::asio::io_context context;
    // A port that is bound but not listening answers a connect with a reset, which the client sees
    // as a refusal.
    tcp::socket bound(context);
    bound.open(tcp::v4());
    bound.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const auto port = std::to_string(bound.local_endpoint().port());
    sdk_client client;
    client.read_timeout = 10s;
    const auto start = clock_type::now();
    EXPECT_FALSE(client.connect("127.0.0.1", port));
    // Far below the 10 second timeout, so the refusal itself must have ended the connect.
    EXPECT_LT(clock_type::now() - start, 2s);
    EXPECT_EQ(client.last_error(), boost::asio::error::connection_refused);
}

TEST(SdkClient, ConnectDeadlineBoundsAnAttemptThatGetsNoAnswer) {
    // A listener whose accept queue is full drops further handshakes, so a connect hangs.
    boost::asio::io_context context;
    tcp::acceptor listener(context);
    listener.open(tcp::v4());
    listener.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // The smallest backlog, so that a few connections fill the queue.
    listener.listen(0);
    const auto port = listener.local_endpoint().port();
    // Kept to the end of the test, so the attempts that fill the queue stay open while the client
    // connects.
    std::vector<tcp::socket> fillers;
    for (int i = 0; i < 4; ++i) {
        auto& s = fillers.emplace_back(context);
        s.open(tcp::v4());
        // Without this the plain connect would block on the first handshake that is dropped.
        s.non_blocking(true);
        // The plain call: the library's own connect would wait for the handshake.
        const tcp::endpoint target(boost::asio::ip::address_v4::loopback(), port);
        ::connect(s.native_handle(), target.data(), static_cast<socklen_t>(target.size()));
    }
    sdk_client client;
    client.read_timeout = 0ms; // would block for ever without the connect deadline
    client.connect_timeout = 200ms;
    const auto start = clock_type::now();
    EXPECT_FALSE(client.connect("127.0.0.1", std::to_string(port)));
    const auto elapsed = clock_type::now() - start;
    EXPECT_GE(elapsed, 195ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(client.last_error().value(), ETIMEDOUT);
}

TEST(SdkClient, UnconnectedClientFailsAndAnEmptyReadSucceeds) {
    sdk_client client;
    std::string payload;
    EXPECT_FALSE(client.read(payload));
    EXPECT_EQ(client.last_error(), boost::asio::error::bad_descriptor);
    client.write_timeout = 100ms;
    // A deadline must not change the answer: without a socket the write fails with the same error
    // and does not time out.
    EXPECT_FALSE(client.write("x"));
    EXPECT_EQ(client.last_error(), boost::asio::error::bad_descriptor);
    // Nothing is asked for, so this succeeds even without a connection, and it clears the error
    // left by the failed write.
    EXPECT_TRUE(client.read_impl(boost::asio::mutable_buffer(), 100ms));
    EXPECT_FALSE(client.last_error());
    EXPECT_FALSE(client.connect("", ""));
}

} // namespace
