/*
 * Checks the server's side of a WebSocket at the level of bytes: the upgrade request, the stream
 * options in the URI, the list and frame messages, and the ways a session ends. Some tests call
 * the request handling directly, without a connection; the others talk to a monitor_stand_in over
 * loopback TCP. Those mostly run upgrade(), broadcast through the server and read the result with
 * read_message(). A broadcast reaches the sessions already in the server's list, so a client has
 * to be listed first. Expected values follow from make_frame, whose numbers tell node, slot and
 * tick.
 */
#include "net/common/heap_in_use.hpp"
#include "net/monitor/monitor_stand_in.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QTX::io::frame_map;
using QTX::io::web_socket;
using QTX::test::closed_by_server;
using QTX::test::connect_client;
using QTX::test::monitor_stand_in;
using QTX::test::receive_bytes;
using QTX::test::send_bytes;
using namespace std::chrono_literals;

// The sample key of RFC 6455. The accept value in kAccepted is computed from it, so the two
// strings have to change together.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kAccepted = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Ends with the blank line that completes a request. The large-request tests rely on this: they
// insert a cookie line just before the last two bytes.
std::string upgrade_request(const std::string& uri) {
    return "GET " + uri +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: " +
           kKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The reply up to its blank line, read a byte at a time so nothing after it is taken.
std::optional<std::string> read_reply(QTX::io::sdk_client& client) {
    std::string reply;
    while (!reply.ends_with("\r\n\r\n")) {
        const auto byte = receive_bytes(client, 1);
        if (!byte) {
            return std::nullopt;
        }
        reply += *byte;
    }
    return reply;
}

// One WebSocket frame as received. The first byte joins the final bit 0x80 with the opcode: 0x81
// is text, 0x82 binary, 0x88 close and 0x8a pong.
struct message {
    int first_byte;
    std::string payload;
};

std::optional<message> read_message(QTX::io::sdk_client& client) {
    const auto head = receive_bytes(client, 2);
    if (!head) {
        return std::nullopt;
    }
    // The low seven bits hold the length, or 126 when two length bytes follow. The server's frames
    // carry no mask, so the payload comes right after the length.
    std::size_t size = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (size == 126) {
        const auto extended = receive_bytes(client, 2);
        if (!extended) {
            return std::nullopt;
        }
        // The two bytes are big-endian: 02 80 gives 2 * 256 + 128 = 640. Without the unsigned
        // casts a byte from 0x80 up could be sign-extended and spoil the upper bits.
        size = (static_cast<std::size_t>(static_cast<unsigned char>((*extended)[0])) << 8) |
               static_cast<unsigned char>((*extended)[1]);
    }
    auto payload = receive_bytes(client, size);
    if (!payload) {
        return std::nullopt;
    }
    return message{static_cast<unsigned char>((*head)[0]), *payload};
}

// The close a stream that cannot be sent ends with: status 1008, then the cause.
std::string policy_close(const std::string& cause) {
    // The status is big-endian, 3 * 256 + 240 = 1008, and the cause follows it as plain text with
    // no separator.
    return std::string("\x03\xf0", 2) + cause;
}

std::vector<float> floats_of(const std::string& payload) {
    std::vector<float> out(payload.size() / 4);
    // Copying the bytes avoids reading floats from an address that may not be aligned. It takes
    // the payload to be in the host's own byte order; bytes beyond a multiple of four are left
    // out.
    std::memcpy(out.data(), payload.data(), out.size() * 4);
    return out;
}

// Nodes 1..count; value slot i of node k holds k * 100 + i + tick / 1000.
frame_map make_frame(std::size_t count, int tick, std::uint64_t inactive_key = 0) {
    frame_map frame;
    for (std::uint64_t key = 1; key <= count; ++key) {
        auto& node = frame[key];
        node.key = key;
        // Keys start at 1, so the default inactive_key of 0 matches no node and all of them stay
        // active.
        node.active = key != inactive_key;
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            // For example, slot 8 of node 1 at tick 2 holds 100 + 8 + 0.002 = 108.002.
            node.values[i] = static_cast<double>(key * 100 + i) + tick / 1000.0;
        }
    }
    return frame;
}

// A connected, upgraded client and the server's session for it.
struct upgraded {
    std::unique_ptr<QTX::io::sdk_client> client;
    std::string reply;
};

upgraded upgrade(monitor_stand_in& server, const std::string& uri) {
    // On a failed connect or send the reply stays empty, so the callers' comparison with kAccepted
    // also catches a missing client.
    upgraded u{connect_client(server.port()), {}};
    if (!u.client || !send_bytes(*u.client, upgrade_request(uri))) {
        return u;
    }
    u.reply = read_reply(*u.client).value_or("");
    // The client can have the reply before the server has listed the session, and a frame
    // broadcast in between would miss it. The wait is for a count of exactly 1, so this helper
    // suits a server with no other client.
    QTX::test::wait_for([&] { return server.session_count() == 1; });
    return u;
}

TEST(WebSocketSession, SniffedBytesBeginWithGetAndASlash) {
    // The match is exact in case and in its single blank, and five bytes are enough. The two short
    // inputs check that a buffer smaller than the pattern is turned down.
    const std::vector<std::pair<std::string, bool>> cases{
        {"GET /stream?", true}, {"GET /", true}, {"get /stream?", false}, {"POST /stream", false},
        {"GET", false},         {"", false},     {"GET  /stream", false}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(web_socket::matches_magic(std::vector<char>(text.begin(), text.end())), expected)
            << text;
    }
}

TEST(WebSocketSession, RequestsAreAcceptedOrRefusedWithTheFixedReplies) {
    const std::string refused = QTX::io::detail::HttpErrorResponse;
    const std::string head = "GET /stream HTTP/1.1\r\nHost: localhost:32081\r\n";
    struct request_case {
        const char* name;
        std::string request;
        bool accepted;
    };
    // The accepted rows show where the parser is lenient: the case of the method and version, bare
    // line feeds, a missing Host, and Websocket beside websocket. The refused rows show where it
    // is strict: WebSocket with two capitals, a lower-case header name, and a blank after the
    // value.
    const std::vector<request_case> cases{
        {"browser", upgrade_request("/stream"), true},
        {"capitalised value",
         head + "Upgrade: Websocket\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n", true},
        {"lower-case method and version",
         "get /stream http/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
         true},
        {"bare line feeds",
         "GET /stream HTTP/1.1\nUpgrade: websocket\nSec-WebSocket-Key: " + kKey + "\n\n", true},
        {"value WebSocket", head + "Upgrade: WebSocket\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
         false},
        {"name upgrade", head + "upgrade: websocket\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
         false},
        {"trailing blank", head + "Upgrade: websocket \r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
         false},
        {"no key", head + "Upgrade: websocket\r\n\r\n", false},
        {"HTTP/1.0",
         "GET /stream HTTP/1.0\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
         false},
        {"two blanks",
         "GET  /stream HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
         false},
        {"line without colon", head + "Upgrade: websocket\r\nno colon here\r\n\r\n", false},
        {"empty value", head + "Upgrade: websocket\r\nX-Empty:\r\n\r\n", false},
    };
    QTX::test::io_loop loop;
    for (const auto& c : cases) {
        // make_response works on the bytes alone, so the socket stays unconnected and both
        // callbacks can be null.
        auto session = std::make_shared<web_socket>(
            std::make_unique<QTX::io::session>(boost::asio::ip::tcp::socket(loop.context), nullptr,
                                               nullptr),
            "");
        // The buffer is both input and output: the call replaces the request with the reply to
        // send, and its result tells whether the upgrade was accepted.
        std::vector<char> bytes(c.request.begin(), c.request.end());
        EXPECT_EQ(session->make_response(bytes), c.accepted) << c.name;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.accepted ? kAccepted : refused)
            << c.name;
    }
}

// The same names as the HTTP service answers: a page of another site, or one on a name its site
// made resolve to the unit, gets no stream; a program that sends no Origin does.
TEST(WebSocketSession, HostAndOriginMustBeTheUnitsOwnOrListed) {
    const std::string forbidden = QTX::io::detail::HttpForbiddenResponse;
    const auto request = [](const std::string& lines) {
        return "GET /stream HTTP/1.1\r\n" + lines +
               "Upgrade: websocket\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n";
    };
    // Loopback names and the listed host pass with the ports used here, while an origin has to
    // pass by itself even when the Host does. A foreign Host is refused although the Origin agrees
    // with it, and an Origin of null is refused. Unlike the Upgrade header, Host and Origin count
    // in lower case too. A repeated Host is refused even when both lines are equal.
    const struct {
        std::string lines;
        bool accepted;
    } cases[] = {
        {"", true},
        {"Host: 127.0.0.1:32081\r\n", true},
        {"Host: [::1]:32081\r\nOrigin: http://[::1]:32080\r\n", true},
        {"Host: localhost:32081\r\nOrigin: http://127.0.0.1:32080\r\n", true},
        {"Host: unit.example:32081\r\nOrigin: http://unit.example:32080\r\n", true},
        {"Host: 127.0.0.1\r\nOrigin: https://console.example\r\n", true},
        {"Host: evil.example:32081\r\n", false},
        {"host: evil.example:32081\r\n", false},
        {"Host: evil.example:32081\r\nOrigin: http://evil.example:32081\r\n", false},
        {"Host: 127.0.0.1:32081\r\nOrigin: http://evil.example\r\n", false},
        {"Host: 127.0.0.1:32081\r\norigin: http://evil.example\r\n", false},
        {"Host: 127.0.0.1:32081\r\nOrigin: null\r\n", false},
        {"Host: 127.0.0.1:32081\r\nOrigin: http://console.example:8080\r\n", false},
        {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\norigin: http://evil.example\r\n", false},
        // A name sent twice in one spelling: whichever line is taken, the other may be foreign.
        {"Host: evil.example\r\nHost: 127.0.0.1\r\n", false},
        {"Host: 127.0.0.1\r\nOrigin: http://evil.example\r\nOrigin: http://127.0.0.1\r\n", false},
        {"Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", false},
    };
    QTX::test::io_loop loop;
    const auto policy = std::make_shared<const QTX::io::host_policy>(
        std::vector<std::string>{"unit.example"},
        std::vector<std::string>{"https://console.example"});
    for (const auto& c : cases) {
        auto session = std::make_shared<web_socket>(
            std::make_unique<QTX::io::session>(boost::asio::ip::tcp::socket(loop.context), nullptr,
                                               nullptr),
            "");
        // The policy has to be in place before make_response, which judges the request at once.
        session->set_host_policy(policy);
        const std::string text = request(c.lines);
        std::vector<char> bytes(text.begin(), text.end());
        EXPECT_EQ(session->make_response(bytes), c.accepted) << c.lines;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.accepted ? kAccepted : forbidden)
            << c.lines;
    }
}

TEST(WebSocketSession, KeyIsHashedAsSentTrailingBlanksIncluded) {
    QTX::test::io_loop loop;
    auto session = std::make_shared<web_socket>(
        std::make_unique<QTX::io::session>(boost::asio::ip::tcp::socket(loop.context), nullptr,
                                           nullptr),
        "");
    // Three blanks stand before the key and one after it. The leading ones are skipped and the
    // trailing one is kept, so the accept value must be that of the key plus one blank.
    const std::string request =
        "GET /x HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key:   " + kKey + " \r\n\r\n";
    std::vector<char> bytes(request.begin(), request.end());
    ASSERT_TRUE(session->make_response(bytes));
    EXPECT_NE(
        std::string(bytes.begin(), bytes.end()).find(QTX::io::detail::websocket_accept(kKey + " ")),
        std::string::npos);
    EXPECT_EQ(session->uri(), "/x");
}

TEST(WebSocketSession, StreamOptionsComeFromTheUri) {
    struct uri_case {
        std::string uri;
        int mode;
        std::uint64_t stride;
        std::uint64_t filter;
        std::size_t values;
        bool all;
    };
    // The mode starts at 0x20011 for a stream. In these rows binary adds 0x10000 and inactive=0
    // takes 0x20000 away, so the second row has 0x20011 + 0x10000 - 0x20000 = 0x10011. A stride
    // that is negative or not a number falls back to 2, but 0 is kept, and a key of -1 wraps to
    // the largest 64-bit value. A trailing "&" or a bad escape costs the option its effect. Gq and
    // Lq bring four values each, so both together give 8.
    const std::vector<uri_case> cases{
        {"/stream", 0x20011, 2, 0, 8, true},
        {"/stream?binary=1&stride=1&inactive=0&configurable=Gq", 0x10011, 1, 0, 4, false},
        {"/stream/binary", 0x30011, 2, 0, 8, true},
        {"/streambinary?binary=0", 0x20011, 2, 0, 8, true},
        {"/stream?stride=-3", 0x20011, 2, 0, 8, true},
        {"/stream?stride=0", 0x20011, 0, 0, 8, true},
        {"/stream?stride=fast", 0x20011, 2, 0, 8, true},
        {"/stream?key=5", 0x20011, 2, 5, 8, true},
        {"/stream?key=five", 0x20011, 2, 0, 8, true},
        {"/stream?key=-1", 0x20011, 2, 0xffffffffffffffffu, 8, true},
        {"/stream?inactive=no", 0x20011, 2, 0, 8, true},
        {"/stream?configurable=Gq%2CLq&stride=3", 0x20011, 3, 0, 8, true},
        {"/stream?stride=3&", 0x20011, 2, 0, 8, true},
        {"/stream?stride=%zz", 0x20011, 2, 0, 8, true},
        // An escaped "?" belongs to the path: there is no query.
        {"/stream%3fstride=1", 0x20011, 2, 0, 8, true},
        {"/streams", 0x20011, 2, 0, 8, true},
        {"/chat", 0x2, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        // A fresh server for each row, because only() answers null as soon as a second session is
        // listed.
        monitor_stand_in server;
        const auto u = upgrade(server, c.uri);
        ASSERT_EQ(u.reply, kAccepted) << c.uri;
        const auto session = server.only<web_socket>();
        ASSERT_TRUE(session) << c.uri;
        // The session lives on the loop thread, so its fields are read there in one call and come
        // back by value.
        const auto [mode, stride, filter, values, all] = server.loop.call([&] {
            return std::make_tuple(session->get_mode(), session->stride(), session->node_filter(),
                                   session->selection().size(), session->selection().all);
        });
        EXPECT_EQ(mode, c.mode) << c.uri;
        EXPECT_EQ(stride, c.stride) << c.uri;
        EXPECT_EQ(filter, c.filter) << c.uri;
        EXPECT_EQ(values, c.values) << c.uri;
        EXPECT_EQ(all, c.all) << c.uri;
    }
}

TEST(WebSocketSession, RequestSplitAcrossShortReadsIsReadToItsEnd) {
    monitor_stand_in server;
    auto client = connect_client(server.port());
    ASSERT_TRUE(client);
    const auto request = upgrade_request("/stream");
    // The sniffed 12 bytes, a few more, then the rest in two pieces.
    std::size_t at = 0;
    // The pieces are 12, 8 and 50 bytes and then the rest, so the request line and the headers are
    // cut at places that mean nothing to the parser.
    for (const std::size_t cut :
         {std::size_t{12}, std::size_t{20}, std::size_t{70}, request.size()}) {
        ASSERT_TRUE(send_bytes(*client, request.substr(at, cut - at)));
        at = cut;
        // The pause gives the server time to read one piece before the next arrives; without it
        // TCP could join them into a single read.
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(read_reply(*client), kAccepted);
    EXPECT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 1; }));
}

TEST(WebSocketSession, BadRequestGetsTheFixedReplyAndTheClose) {
    monitor_stand_in server;
    auto client = connect_client(server.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_bytes(*client, "GET /stream HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"));
    // The reply is read by its exact size, and the check for the end of the link comes after it.
    const auto reply = receive_bytes(*client, QTX::io::detail::HttpErrorResponse.size());
    EXPECT_EQ(reply, QTX::io::detail::HttpErrorResponse);
    EXPECT_TRUE(closed_by_server(*client));
    // A refused request must not have left a session in the broadcast list.
    EXPECT_EQ(server.session_count(), 0u);
}

TEST(WebSocketSession, IdleOrEndlessRequestsAreDropped) {
    monitor_stand_in server;
    // Set before the client connects, because the server reads the value when it hands the
    // connection to the WebSocket.
    server.handshake_timeout = 200ms;
    {
        auto idle = connect_client(server.port());
        // More than 12 bytes, so the sniffer passes the link on and the handshake timer is what
        // ends it.
        ASSERT_TRUE(send_bytes(*idle, "GET /stream HTTP/1.1\r\n"));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(closed_by_server(*idle));
        // The clock starts after the send, when part of the 200 ms may already be gone, so the
        // lower bound is 150 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    }
    // Back to a long time, so that the size bound and not the timer ends the second client.
    server.handshake_timeout = 10s;
    auto endless = connect_client(server.port());
    ASSERT_TRUE(send_bytes(*endless, "GET /stream HTTP/1.1\r\n"));
    const std::string filler = "X-Filler: " + std::string(4000, 'f') + "\r\n";
    // Past the bound the server answers and reads the rest without keeping it.
    for (std::size_t sent = 0; sent < 2 * web_socket::kMaxRequestSize; sent += filler.size()) {
        // The client sends twice the bound, and each send must succeed: a server that closed as
        // soon as the bound was passed could reset the link and lose its own reply.
        ASSERT_TRUE(send_bytes(*endless, filler)) << sent;
    }
    EXPECT_EQ(receive_bytes(*endless, QTX::io::detail::HttpTooLargeResponse.size()),
              QTX::io::detail::HttpTooLargeResponse);
    EXPECT_TRUE(closed_by_server(*endless));
}

// A request is answered up to the size bound however large its cookies make it; one past the
// bound gets 431 and the close, not silence.
TEST(WebSocketSession, LargeRequestsAreAnsweredUpToTheBoundThen431) {
    monitor_stand_in server;
    const auto with_cookie = [](std::size_t size) {
        auto request = upgrade_request("/stream");
        const std::string name = "Cookie: ";
        // Eight bytes for the name and two for the line end are taken off, so the finished request
        // has exactly the asked size. The size must be at least the plain request plus 10, or the
        // unsigned subtraction wraps.
        const auto filler = size - request.size() - name.size() - 2;
        // Inserted before the final two bytes, the blank line, so the cookie is still one of the
        // headers.
        request.insert(request.size() - 2, name + std::string(filler, 'c') + "\r\n");
        return request;
    };
    // The last size is the bound itself and is still accepted; the request after the loop is one
    // byte longer and gets 431.
    for (const std::size_t size : {std::size_t{15170}, std::size_t{16670}, std::size_t{65170},
                                   web_socket::kMaxRequestSize}) {
        auto client = connect_client(server.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(send_bytes(*client, with_cookie(size)));
        EXPECT_EQ(read_reply(*client), kAccepted) << size;
    }
    auto client = connect_client(server.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_bytes(*client, with_cookie(web_socket::kMaxRequestSize + 1)));
    EXPECT_EQ(receive_bytes(*client, QTX::io::detail::HttpTooLargeResponse.size()),
              QTX::io::detail::HttpTooLargeResponse);
    EXPECT_TRUE(closed_by_server(*client));
}

// A stream keeps none of its upgrade request: clients whose cookies made their requests nearly as
// large as the bound do not each hold that much for as long as they stream.
TEST(WebSocketSession, AStreamKeepsNoneOfALargeRequest) {
    constexpr std::size_t kClients = 16;
    auto request = upgrade_request("/stream");
    const std::string name = "Cookie: ";
    request.insert(
        request.size() - 2,
        name + std::string(web_socket::kMaxRequestSize - request.size() - name.size() - 2, 'c') +
            "\r\n");
    ASSERT_EQ(request.size(), web_socket::kMaxRequestSize);
    monitor_stand_in server;
    std::vector<std::unique_ptr<QTX::io::sdk_client>> clients;
    // Measured after the request and the server exist, so their memory is in both readings and
    // drops out of the difference.
    const auto before = QTX::test::heap_in_use();
    for (std::size_t i = 0; i < kClients; ++i) {
        // The clients stay in the vector, which keeps the streams open while the heap is measured.
        clients.push_back(connect_client(server.port()));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(send_bytes(*clients.back(), request));
        ASSERT_EQ(read_reply(*clients.back()), kAccepted) << i;
    }
    // Without this wait some sessions could still be in their handshake when the heap is read.
    ASSERT_TRUE(QTX::test::wait_for([&] { return server.session_count() == kClients; }));
    const auto after = QTX::test::heap_in_use();
    // The clients live in this process as well and count in the total. Sixteen streams may add
    // four times the bound together, a quarter of a request each; keeping the requests would add
    // sixteen times.
    EXPECT_LT(after, before + kClients * web_socket::kMaxRequestSize / 4)
        << (after - before) / kClients << " bytes held per stream";
}

TEST(WebSocketSession, StreamSendsTheListThenFramesThinnedByTheStride) {
    monitor_stand_in server("{\"list\":1}");
    auto u = upgrade(server, "/stream");
    ASSERT_EQ(u.reply, kAccepted);
    // With the default stride of 2 the first frame brings out the list but is not sent itself.
    // Ticks 2 and 4 then go out and 3 is skipped.
    server.frame(make_frame(2, 1));
    const auto list = read_message(*u.client);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->first_byte, 0x81);
    EXPECT_EQ(list->payload, "{\"list\":1}");
    server.frame(make_frame(2, 2));
    server.frame(make_frame(2, 3));
    server.frame(make_frame(2, 4));
    for (const int tick : {2, 4}) {
        const auto frame = read_message(*u.client);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->first_byte, 0x82);
        // Two nodes of eight float32 values: 2 * 8 * 4 = 64 bytes.
        ASSERT_EQ(frame->payload.size(), 64u);
        // Lq then c of node 1, then of node 2, as float32.
        const auto values = floats_of(frame->payload);
        // The first value is slot 8 of node 1, hence 108. Index 4 is slot 24, hence 124, and index
        // 15 is the last value of node 2, slot 27, hence 227.
        EXPECT_FLOAT_EQ(values[0], 108 + tick / 1000.0f);
        EXPECT_FLOAT_EQ(values[4], 124 + tick / 1000.0f);
        EXPECT_FLOAT_EQ(values[15], 227 + tick / 1000.0f);
    }
    // An empty frame resets the stream: the list again, then the frames.
    server.frame({});
    // After the reset the stride counts afresh: tick 5 brings the list and tick 6 is the frame
    // that is sent.
    server.frame(make_frame(20, 5));
    server.frame(make_frame(20, 6));
    EXPECT_EQ(read_message(*u.client)->payload, "{\"list\":1}");
    const auto frame = read_message(*u.client);
    ASSERT_TRUE(frame);
    // 20 * 8 * 4 = 640 bytes, more than 125, so this message uses the two-byte length.
    EXPECT_EQ(frame->payload.size(), 640u);
    // A new list between frames goes out before the next frame.
    server.list("{\"list\":2}");
    // Tick 7 is passed over by the stride and tick 8 is sent, with the new list ahead of it.
    server.frame(make_frame(20, 7));
    server.frame(make_frame(20, 8));
    EXPECT_EQ(read_message(*u.client)->payload, "{\"list\":2}");
    EXPECT_EQ(read_message(*u.client)->payload.size(), 640u);
    EXPECT_EQ(server.session_count(), 1u);
}

TEST(WebSocketSession, NodeSetChangeResendsTheListAndTheNewLayout) {
    monitor_stand_in server("list");
    auto u = upgrade(server, "/stream?inactive=0&stride=1");
    ASSERT_EQ(u.reply, kAccepted);
    server.frame(make_frame(3, 1));
    EXPECT_EQ(read_message(*u.client)->payload, "list");
    EXPECT_EQ(read_message(*u.client)->payload.size(), 96u);
    // With inactive=0 the inactive node leaves the layout, so the payload shrinks from 96 to 64
    // bytes. The list has to come first to tell the client that the layout changed.
    server.frame(make_frame(3, 2, 2)); // node 2 turns inactive
    EXPECT_EQ(read_message(*u.client)->payload, "list");
    const auto frame = read_message(*u.client);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->payload.size(), 64u);
    // Nodes 1 and 3 remain, so index 8, the first value of the second node, is slot 8 of node 3:
    // 308.002.
    EXPECT_FLOAT_EQ(floats_of(frame->payload)[8], 308 + 2 / 1000.0f);
    EXPECT_EQ(server.session_count(), 1u);
    // A frame that cannot be sent at all ends the stream with a close that says why.
    frame_map none = make_frame(1, 3, 1);
    server.frame(none);
    const auto close = read_message(*u.client);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first_byte, 0x88);
    EXPECT_EQ(close->payload, policy_close("no node of the frame is in the stream"));
    EXPECT_TRUE(closed_by_server(*u.client));
    // No polling is needed: the server erases the session inside the same frame() call whose write
    // answered false.
    EXPECT_EQ(server.session_count(), 0u);
}

TEST(WebSocketSession, OversizedFrameEndsTheStream) {
    monitor_stand_in server;
    auto u = upgrade(server, "/stream?configurable=all&stride=1");
    ASSERT_EQ(u.reply, kAccepted);
    server.frame(make_frame(248, 1));
    // A node with all its values takes 264 bytes, so 248 nodes make 65472 bytes and fit under
    // 65535, while 249 make 65736 and do not.
    EXPECT_EQ(read_message(*u.client)->payload.size(), 248u * 264u);
    server.frame(make_frame(249, 2));
    const auto close = read_message(*u.client);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->payload, policy_close("a frame of the selection would pass 65535 bytes"));
    EXPECT_TRUE(closed_by_server(*u.client));
    EXPECT_EQ(server.session_count(), 0u);
}

// A stream whose options leave nothing to send is closed at its first frame with status 1008
// and the cause, not with a bare end of the link.
TEST(WebSocketSession, StreamWithNothingToSendIsClosedWith1008AndTheCause) {
    // The second row's node 4 is in the frame but inactive, so nothing is left to send. In the
    // third, 16 times 66 values is 1056, still allowed, but 1056 * 4 bytes for 16 nodes is 67584
    // and too large for a frame. The fourth adds the four values of Lq, and 1060 passes the limit
    // on values even with one node.
    const struct {
        const char* uri;
        frame_map frame;
        const char* cause;
    } cases[] = {
        {"/stream?configurable=nonsense&stride=1", make_frame(2, 1),
         "the selection names no value, or more than 1056"},
        {"/stream?key=4&inactive=0&stride=1", make_frame(4, 1, 4),
         "no node of the frame is in the stream"},
        {"/stream?configurable=all,all,all,all,all,all,all,all,all,all,all,all,all,all,all,all"
         "&stride=1",
         make_frame(16, 1), "a frame of the selection would pass 65535 bytes"},
        {"/stream?configurable=all,all,all,all,all,all,all,all,all,all,all,all,all,all,all,all,"
         "Lq&stride=1",
         make_frame(1, 1), "the selection names no value, or more than 1056"},
    };
    for (const auto& c : cases) {
        monitor_stand_in server;
        auto u = upgrade(server, c.uri);
        ASSERT_EQ(u.reply, kAccepted) << c.uri;
        server.frame(c.frame);
        const auto close = read_message(*u.client);
        ASSERT_TRUE(close) << c.uri;
        EXPECT_EQ(close->first_byte, 0x88) << c.uri;
        EXPECT_EQ(close->payload, policy_close(c.cause)) << c.uri;
        EXPECT_TRUE(closed_by_server(*u.client)) << c.uri;
        EXPECT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 0; })) << c.uri;
    }
}

TEST(WebSocketSession, NodeFilterStreamsOneNodeOrAllWhenAbsent) {
    monitor_stand_in server;
    auto u = upgrade(server, "/stream?key=2&stride=1");
    ASSERT_EQ(u.reply, kAccepted);
    server.frame(make_frame(3, 1));
    auto frame = read_message(*u.client);
    ASSERT_TRUE(frame);
    // One node of eight float32 values makes 32 bytes, and the first value, 208.001, shows that it
    // is node 2.
    ASSERT_EQ(frame->payload.size(), 32u);
    EXPECT_FLOAT_EQ(floats_of(frame->payload)[0], 208 + 1 / 1000.0f);

    monitor_stand_in other;
    auto v = upgrade(other, "/stream?key=9&stride=1");
    other.frame(make_frame(3, 1));
    frame = read_message(*v.client);
    ASSERT_TRUE(frame);
    // Key 9 is not in the frame, so the filter has no effect and all three nodes arrive: 3 * 32 =
    // 96 bytes.
    EXPECT_EQ(frame->payload.size(), 96u);
}

TEST(WebSocketSession, StateSessionGetsOneByteStateMessagesOnly) {
    monitor_stand_in server("list");
    auto u = upgrade(server, "/chat");
    ASSERT_EQ(u.reply, kAccepted);
    EXPECT_EQ(server.only_mode(), 0x2);
    server.frame(make_frame(2, 1));
    server.state(0);
    server.state(5);
    server.state(300);
    server.state(-1);
    // The frame and the first state of 0 bring no message. Then 5 arrives as 05, 300 as 00 and -1
    // as ff, in three messages of three bytes. The length is given because the text contains a
    // zero byte.
    EXPECT_EQ(receive_bytes(*u.client, 9), std::string("\x82\x01\x05\x82\x01\x00\x82\x01\xff", 9));
}

// Builds a client frame, whose payload must be masked. The length has to fit the single length
// byte, so the payload may have at most 125 bytes. With first byte 0x89, "hi" becomes 89 82 0f 1e
// 2d 3c 67 77, since 0x68 ^ 0x0f is 0x67 and 0x69 ^ 0x1e is 0x77.
std::string masked(int first_byte, const std::string& payload) {
    std::string out{static_cast<char>(first_byte), static_cast<char>(0x80 | payload.size())};
    const char key[4] = {'\x0f', '\x1e', '\x2d', '\x3c'};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out += static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return out;
}

TEST(WebSocketSession, ClientPingIsAnsweredAndCloseIsEchoedBeforeTheLinkEnds) {
    monitor_stand_in server("list");
    auto u = upgrade(server, "/stream?stride=1");
    ASSERT_EQ(u.reply, kAccepted);
    // Both frames go in one send, so the server has to find the second behind the first. The text
    // gets no answer: the next message after the pong is the list.
    ASSERT_TRUE(send_bytes(*u.client, masked(0x89, "hi") + masked(0x81, "ignored text")));
    const auto pong = read_message(*u.client);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->first_byte, 0x8a);
    EXPECT_EQ(pong->payload, "hi");
    server.frame(make_frame(1, 1));
    EXPECT_EQ(read_message(*u.client)->payload, "list");
    EXPECT_EQ(read_message(*u.client)->payload.size(), 32u);
    // The payload is status 1000, 3 * 256 + 232, and the server's close must carry the same two
    // bytes.
    ASSERT_TRUE(send_bytes(*u.client, masked(0x88, "\x03\xe8")));
    const auto close = read_message(*u.client);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first_byte, 0x88);
    EXPECT_EQ(close->payload, "\x03\xe8");
    EXPECT_TRUE(closed_by_server(*u.client));
    EXPECT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 0; }));
}

TEST(WebSocketSession, MalformedClientFrameClosesTheLink) {
    monitor_stand_in server;
    auto u = upgrade(server, "/stream");
    ASSERT_EQ(u.reply, kAccepted);
    ASSERT_TRUE(send_bytes(*u.client, std::string("\x81\x02hi", 4))); // not masked
    // The helper discards the server's close frame while it waits, so the test looks just at the
    // end of the link.
    EXPECT_TRUE(closed_by_server(*u.client));
    EXPECT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 0; }));
}

// RFC 6455: a peer that breaks the protocol gets a close with status 1002, then the link ends.
TEST(WebSocketSession, ProtocolErrorsAreAnsweredWithStatus1002) {
    // The status of two zero bytes needs its length given, or the string would be empty. 0x80 is a
    // final frame with opcode 0, a continuation, and no message was begun before it.
    const std::pair<const char*, std::string> cases[] = {
        {"close status 0", masked(0x88, std::string("\0\0", 2))},
        {"close status 65535", masked(0x88, "\xff\xff")},
        {"continuation with nothing to continue", masked(0x80, "x")},
        {"unmasked", std::string("\x81\x02hi", 4)},
    };
    for (const auto& [name, bytes] : cases) {
        monitor_stand_in server;
        auto u = upgrade(server, "/stream");
        ASSERT_EQ(u.reply, kAccepted) << name;
        ASSERT_TRUE(send_bytes(*u.client, bytes)) << name;
        const auto close = read_message(*u.client);
        ASSERT_TRUE(close) << name;
        EXPECT_EQ(close->first_byte, 0x88) << name;
        // 3 * 256 + 234 = 1002, with no reason text after it.
        EXPECT_EQ(close->payload, "\x03\xea") << name;
        EXPECT_TRUE(closed_by_server(*u.client)) << name;
        EXPECT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 0; })) << name;
    }
}

// A client of our own whose receive buffer stays small, so what it leaves unread soon stops the
// server's writes; every call is bounded.
class slow_reader {
public:
    explicit slow_reader(const std::string& port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The small buffer is set before connect, because the receive window is settled when the
        // connection is made.
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // With these limits a blocked send or receive returns an error after ten seconds instead
        // of hanging the test.
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~slow_reader() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send_all(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            // send may take just part of the bytes, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a write to a closed link into an error instead of a SIGPIPE that
            // would end the process.
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the server ends the link; none when it does not within the bound.
    std::optional<std::string> read_to_end() {
        std::string all;
        char chunk[65536];
        while (true) {
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) {
                return all;
            }
            if (n < 0) {
                // A reset also counts as the server's end of the link and keeps what was read so
                // far. Any other error, the timeout included, gives none.
                return errno == ECONNRESET ? std::optional(all) : std::nullopt;
            }
            all.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// Splits what a server sent into its messages: first byte and payload, short lengths only.
std::vector<message> split_messages(std::string_view bytes) {
    std::vector<message> out;
    while (bytes.size() >= 2) {
        std::size_t size = static_cast<unsigned char>(bytes[1]) & 0x7f;
        std::size_t header = 2;
        // With the extended length cut short, size stays 126 and the header 2, so the check below
        // finds too few bytes and stops.
        if (size == 126 && bytes.size() >= 4) {
            size = (std::size_t{static_cast<unsigned char>(bytes[2])} << 8) |
                   static_cast<unsigned char>(bytes[3]);
            header = 4;
        }
        // An incomplete message at the end is left out, not returned in part.
        if (bytes.size() < header + size) {
            break;
        }
        out.push_back(
            {static_cast<unsigned char>(bytes[0]), std::string(bytes.substr(header, size))});
        bytes.remove_prefix(header + size);
    }
    return out;
}

// After its close the server sends nothing more: a state change that comes while the close still
// waits behind replies the client has not read is not sent after it.
TEST(WebSocketSession, NothingFollowsTheCloseTheServerSent) {
    monitor_stand_in server;
    slow_reader client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_all(upgrade_request("/state")));
    // The client reads nothing yet, not even the reply, so the server's list is what shows that
    // the upgrade is done.
    ASSERT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 1; }));
    const auto session = server.only<web_socket>();
    ASSERT_TRUE(session);
    // Limits of 1 GiB and 1048576 messages let the backlog grow without the session being ended
    // for it.
    QTX::io::write_limit roomy;
    roomy.max_bytes = std::size_t{1} << 30;
    roomy.max_messages = std::size_t{1} << 20;
    const auto queued = [&] { return server.loop.call([&] { return session->queued_bytes(); }); };
    server.loop.call([&] {
        session->set_write_limit(roomy);
        return 0;
    });
    // Pings until their pongs wait in our queue, which the kernel no longer takes.
    std::string pings;
    for (int i = 0; i < 256; ++i) {
        // 125 bytes is the largest payload a ping may have. Each is answered by a pong of 2 + 125
        // = 127 bytes, the value of pong_size.
        pings += masked(0x89, std::string(125, 'p'));
    }
    const std::size_t pong_size = 127;
    for (int batch = 0; queued() < (std::size_t{1} << 20); ++batch) {
        // Caps the loop at 2048 batches of 256 pings, so the test fails instead of running on if
        // the queue does not reach 1 MiB.
        ASSERT_LT(batch, 2048);
        ASSERT_TRUE(client.send_all(pings));
    }
    ASSERT_TRUE(client.send_all(masked(0x88, "\x03\xe8")));
    // A queue of whole pongs is a multiple of 127 bytes. The close reply takes 2 + 2 = 4 bytes, so
    // a remainder of 4 shows that it has joined the queue behind them.
    ASSERT_TRUE(QTX::test::wait_for([&] { return queued() % pong_size == 4; }));
    // Sent while the close is still queued. If it were accepted, it would show up below as a
    // message with first byte 0x82 after the close.
    server.state(5);
    // Reading starts here, which lets the server empty its queue and then end the link.
    const auto sent = client.read_to_end();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->starts_with(kAccepted));
    const auto messages = split_messages(std::string_view(*sent).substr(kAccepted.size()));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().first_byte, 0x88);
    EXPECT_EQ(messages.back().payload, "\x03\xe8");
    // The close must be the one message that is not a pong, so a state message is caught wherever
    // it stands.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const message& m) { return m.first_byte != 0x8a; }),
              1);
}

} // namespace
