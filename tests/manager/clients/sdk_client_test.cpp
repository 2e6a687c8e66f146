/*
 * Drives the client against scripted services on a loopback socket: connecting, reading and
 * writing framed messages, time limits, closing, and the Lua console exchange built on top. A
 * message is a four-byte length, high byte first, followed by the payload. The service has to
 * speak first, as the client reads a description while connecting and stays closed without one.
 * Failures are judged by the return value, the connection state and the error text together. Tests
 * that look at what a service thread recorded join the service first.
 */
#include "manager/clients/stand_in_service.hpp"
#include "manager/sdk/lua_console.hpp"
#include "manager/sdk/sdk_client.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using manager_test::console_description;
using manager_test::console_script;
using manager_test::reply;
using manager_test::stand_in_service;
using Veltra::SDK::Client;
namespace LuaConsole = Veltra::SDK::LuaConsole;

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string error_of(const Client& client) {
    std::string text;
    client.getErrorString(text);
    return text;
}

// A service that greets and then sends the raw bytes given, all at once.
stand_in_service::script greets_then(std::string raw) {
    // Greeting and raw bytes leave in one send, so the client may receive them together and has to
    // stop at the frame border by itself. The text is moved into the lambda because the script
    // runs after this function has returned.
    return [raw = std::move(raw)](int fd) {
        stand_in_service::send_all(fd, stand_in_service::frame(console_description()) + raw);
        // Holds the connection until the client is done.
        stand_in_service::read_bytes(fd, 1);
    };
}

// Overwrites the zero length of an empty frame, so a test can announce a length that its payload
// doesn't match: header(10) is the bytes 00 00 00 0a.
std::string header(std::uint32_t length) {
    return stand_in_service::frame(std::string())
        .replace(0, 4,
                 std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                             static_cast<char>(length >> 8), static_cast<char>(length)});
}

TEST(sdk_client, connects_to_the_default_address_and_consumes_the_description) {
    stand_in_service service(greets_then(stand_in_service::frame("hello")));
    Client client("", service.port());
    ASSERT_TRUE(client.isConnected()) << error_of(client);
    std::vector<std::uint8_t> data;
    ASSERT_TRUE(client.readData(data, 5));
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
    std::string xml;
    EXPECT_FALSE(client.getXMLString(xml)) << "the description is no message of the exchange";
}

TEST(sdk_client, refuses_what_it_cannot_reach) {
    const manager_test::refusing_port refusing;
    struct failure_case {
        const char* host;
        const char* error;
    };
    // Only a dotted IPv4 address gets past the conversion; a host name and an IPv6 address fail
    // before the port matters. The last case does reach the port, which is bound but not
    // listening.
    const failure_case cases[] = {
        {"localhost", "failed conversion from host string to address structure"},
        {"::1", "failed conversion from host string to address structure"},
        {"127.0.0.1", "connection refused by remote host"},
    };
    for (const auto& c : cases) {
        Client client(c.host, refusing.port());
        EXPECT_FALSE(client.isConnected()) << c.host;
        EXPECT_EQ(error_of(client), c.error) << c.host;
    }
}

TEST(sdk_client, a_service_that_never_greets_leaves_it_closed) {
    // Waits for a byte that the client doesn't send, so the connection is accepted but stays
    // silent.
    stand_in_service service([](int fd) { stand_in_service::read_bytes(fd, 1); });
    Client client("127.0.0.1", service.port());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(error_of(client), "communication protocol error, failed to read full message header");
}

TEST(sdk_client, two_messages_in_one_piece_are_two_reads) {
    // Both frames may arrive in one receive, so a read that took more than its own frame would
    // lose the start of "second".
    stand_in_service service(
        greets_then(stand_in_service::frame("first") + stand_in_service::frame("second")));
    Client client("127.0.0.1", service.port());
    ASSERT_TRUE(client.isConnected()) << error_of(client);
    std::vector<std::uint8_t> data;
    ASSERT_TRUE(client.readData(data, 5));
    EXPECT_EQ(std::string(data.begin(), data.end()), "first");
    ASSERT_TRUE(client.readData(data, 5));
    EXPECT_EQ(std::string(data.begin(), data.end()), "second");
}

TEST(sdk_client, announced_lengths_are_bounded) {
    struct length_case {
        std::uint32_t length;
        bool accepted;
    };
    // Lengths from 1 to 65535 are valid. For 65536 the whole payload is sent as well, so the
    // refusal rests on the announced length and not on missing bytes. A refused length also closes
    // the client.
    for (const auto& c :
         {length_case{65535, true}, length_case{65536, false}, length_case{0, false}}) {
        stand_in_service service(greets_then(header(c.length) + std::string(c.length, 'x')));
        Client client("127.0.0.1", service.port());
        ASSERT_TRUE(client.isConnected()) << error_of(client);
        std::vector<std::uint8_t> data;
        EXPECT_EQ(client.readData(data, 5), c.accepted) << c.length;
        EXPECT_EQ(client.isConnected(), c.accepted) << c.length;
        if (c.accepted) {
            EXPECT_EQ(data.size(), c.length);
        } else {
            EXPECT_EQ(error_of(client),
                      "communication protocol error, message header specifies invalid length");
        }
    }
}

TEST(sdk_client, a_payload_cut_short_closes_it) {
    // Announces ten bytes and sends three. The script then returns and the service closes the
    // socket, so the client meets the end of the stream instead of waiting out its five seconds.
    stand_in_service service([](int fd) {
        stand_in_service::send_all(fd, stand_in_service::frame(console_description()) + header(10) +
                                           "abc");
    });
    Client client("127.0.0.1", service.port());
    ASSERT_TRUE(client.isConnected()) << error_of(client);
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(client.readData(data, 5));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(error_of(client),
              "communication protocol error, failed to read full message payload");
}

TEST(sdk_client, writes_payloads_up_to_the_limit_and_nothing_beyond) {
    // Declared before the service, so that it outlives the thread that writes to it.
    std::string received;
    stand_in_service service([&received](int fd) {
        stand_in_service::send_all(fd, stand_in_service::frame(console_description()));
        // The one valid message takes 4 + 65535 = 65539 bytes. Asking for one more makes a stray
        // byte visible; otherwise the read ends when the client closes.
        received = stand_in_service::read_bytes(fd, 65539 + 1, std::chrono::seconds(10));
    });
    Client client("127.0.0.1", service.port());
    ASSERT_TRUE(client.isConnected()) << error_of(client);
    EXPECT_TRUE(client.writeData(std::vector<std::uint8_t>(65535, 'a'), -1));
    EXPECT_FALSE(client.writeData(std::vector<std::uint8_t>(65536, 'b'), -1));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(error_of(client), "communication protocol error, message too long to send");
    // The service thread assigns the received bytes, so they may be read only from here on.
    service.join();
    ASSERT_EQ(received.size(), 65539u);
    EXPECT_EQ(received.substr(0, 4), header(65535));
    // The oversized message is refused before a part of it goes out; its header alone would
    // already have raised the size above 65539.
    EXPECT_EQ(received.find('b'), std::string::npos);
}

TEST(sdk_client, an_empty_message_is_refused) {
    stand_in_service service(greets_then(""));
    Client client("127.0.0.1", service.port());
    ASSERT_TRUE(client.isConnected());
    // This mirrors the reading side, where an announced length of 0 is refused too.
    EXPECT_FALSE(client.writeData({}, -1));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(error_of(client), "communication protocol error, message is empty");
}

TEST(sdk_client, read_data_keeps_an_xml_document_ahead_of_the_reply) {
    const std::string document = "<?xml version=\"1.0\"?><state name=\"x\"/>";
    stand_in_service service(greets_then(stand_in_service::frame(document) +
                                         stand_in_service::frame("reply") +
                                         stand_in_service::frame(document + "2")));
    Client client("127.0.0.1", service.port());
    ASSERT_TRUE(client.isConnected());
    std::vector<std::uint8_t> data;
    // readData passes over the XML document, keeps it for getXMLString and returns the next
    // ordinary message.
    ASSERT_TRUE(client.readData(data, 5));
    EXPECT_EQ(std::string(data.begin(), data.end()), "reply");
    std::string xml;
    ASSERT_TRUE(client.getXMLString(xml));
    EXPECT_EQ(xml, document);
    // Takes in the third frame. The added "2" tells this document from the one already fetched.
    EXPECT_TRUE(client.waitForData(5));
    client.getXMLString(xml);
    EXPECT_EQ(xml, document + "2");
}

TEST(sdk_client, negative_time_outs_take_the_defaults) {
    // readData waits one second by default, waitForData five: a silent service tells them apart.
    for (const bool wait : {false, true}) {
        stand_in_service service(greets_then(""));
        Client client("127.0.0.1", service.port());
        ASSERT_TRUE(client.isConnected());
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> data;
        EXPECT_FALSE(wait ? client.waitForData(-1) : client.readData(data, -1));
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bounds stay 100 ms under the defaults of 5000 and 1000 ms to allow for
        // rounding. The upper bound below keeps a read that waited the longer default from
        // passing.
        EXPECT_GE(took, wait ? std::chrono::milliseconds(4900) : std::chrono::milliseconds(900));
        if (!wait) {
            EXPECT_LT(took, std::chrono::milliseconds(4500));
        }
        // A time-out is reported as an unread header, with the same text as for a service that
        // never greets.
        EXPECT_EQ(error_of(client),
                  "communication protocol error, failed to read full message header");
    }
}

TEST(sdk_client, a_closed_client_refuses_every_exchange) {
    stand_in_service service(greets_then(""));
    Client client("127.0.0.1", service.port());
    ASSERT_TRUE(client.isConnected());
    client.close();
    EXPECT_FALSE(client.isConnected());
    // Closing twice does no harm beyond setting the error text checked next.
    client.close();
    EXPECT_EQ(error_of(client), "failed to close client, not connected");
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(client.readData(data, 1));
    EXPECT_EQ(error_of(client), "failed to read data, client is not connected");
    EXPECT_FALSE(client.waitForData(1));
    EXPECT_EQ(error_of(client), "failed to wait for incoming data, client is not connected");
    EXPECT_FALSE(client.writeData(bytes("x"), 1));
    const auto result = LuaConsole::SendChunk(client, std::string("return 1"), 1);
    EXPECT_EQ(result.first, LuaConsole::Failure);
    // SendChunk returns a text of its own here, not the client's error string.
    EXPECT_EQ(result.second, "failed to write Lua chunk to Console service");
}

TEST(sdk_client, a_socket_on_descriptor_zero_is_connected_and_closed) {
    stand_in_service service(greets_then(""));
    // The system hands out the lowest free descriptor, so the client's socket should get 0 once
    // standard input is closed. The service is started earlier to keep its listener off that
    // number, and its accept can only follow the client's own socket call. The duplicate is kept
    // to restore standard input.
    const int saved_input = ::dup(STDIN_FILENO);
    ASSERT_GE(saved_input, 0);
    ::close(STDIN_FILENO);
    bool connected = false;
    bool on_zero = false;
    {
        Client client("127.0.0.1", service.port());
        connected = client.isConnected();
        // F_GETFD succeeds only on an open descriptor, so this shows that something took over
        // number 0.
        on_zero = ::fcntl(STDIN_FILENO, F_GETFD) >= 0;
    }
    // Has to run after the client's destructor and before dup2 fills descriptor 0 again.
    const bool closed = ::fcntl(STDIN_FILENO, F_GETFD) < 0 && errno == EBADF;
    ::dup2(saved_input, STDIN_FILENO);
    ::close(saved_input);
    EXPECT_TRUE(on_zero);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(closed);
}

TEST(sdk_client, send_chunk_reads_the_status_and_the_text) {
    struct reply_case {
        std::string reply;
        LuaConsole::ResultCode code;
        const char* text;
    };
    // The first byte of a reply is the status: 0 is Success, 1 Failure and 2 Continue, each with
    // the text passed on. For 3 the result is Failure, and a fixed text replaces the service's
    // "x".
    const reply_case cases[] = {
        {reply(0, "2\n"), LuaConsole::Success, "2\n"},
        {reply(0, ""), LuaConsole::Success, ""},
        {reply(1, "console:1: boom\n"), LuaConsole::Failure, "console:1: boom\n"},
        {reply(2, "'end' expected near <eof>\n"), LuaConsole::Continue,
         "'end' expected near <eof>\n"},
        {reply(3, "x"), LuaConsole::Failure, "unknown result code from Console service"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> requests;
        stand_in_service service(
            console_script([&](const std::string&) { return c.reply; }, &requests));
        Client client("127.0.0.1", service.port());
        ASSERT_TRUE(client.isConnected());
        const auto result = LuaConsole::SendChunk(client, std::string("return 1 + 1"), 5);
        EXPECT_EQ(result.first, c.code);
        EXPECT_EQ(result.second, c.text);
        // Closing ends the script's read loop at once, so the join doesn't wait out a read limit.
        // After the join the requests can be compared.
        client.close();
        service.join();
        EXPECT_EQ(requests, std::vector<std::string>{"return 1 + 1"});
    }
}

TEST(sdk_client, send_chunk_reports_a_reply_that_never_comes) {
    // An empty answer ends the script after it has read the request, so the write succeeds and the
    // closed connection makes the read fail.
    stand_in_service service(console_script([](const std::string&) { return std::nullopt; }));
    Client client("127.0.0.1", service.port());
    ASSERT_TRUE(client.isConnected());
    const auto result = LuaConsole::SendChunk(client, std::string("return 1"), 5);
    EXPECT_EQ(result.first, LuaConsole::Failure);
    EXPECT_EQ(result.second, "failed to read response from Console service");
}

} // namespace
