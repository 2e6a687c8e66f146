/*
 * Checks the bytes a reply turns into when it is sent, and the lookup of a content type by file
 * extension. The reply tests build a reply by hand or with stock_reply, and wire_text joins the
 * buffers from to_buffers into one string to compare with literal HTTP text. One table of statuses
 * is run through both the status line and the stock body, so the two lookups are held to the same
 * codes.
 */
#include "net/http/mime_types.hpp"
#include "net/http/reply.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using QTX::http::server::reply;
namespace mime_types = QTX::http::server::mime_types;
namespace stock_replies = QTX::http::server::stock_replies;

// Joins the buffers in the order given. The head string is passed by reference and lives until the
// loop has copied the last buffer, so buffers that point into it or into rep stay readable.
std::string wire_text(const reply& rep) {
    std::string head;
    std::string text;
    for (const auto& b : rep.to_buffers(head)) {
        text.append(static_cast<const char*>(b.data()), b.size());
    }
    return text;
}

TEST(ReplyTest, StockBadRequestLineByLine) {
    const std::string body =
        "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>";
    // The expected text below spells the length 89 by hand, so an edit to the body has to change
    // both numbers.
    EXPECT_EQ(body.size(), 89u);
    EXPECT_EQ(wire_text(reply::stock_reply(reply::bad_request, "Node")),
              "HTTP/1.1 400 Bad Request\r\nServer: Node\r\nContent-Length: 89\r\n"
              "Content-Type: text/html\r\n\r\n" +
                  body);
}

// An empty stock body also drops Content-Length and Content-Type, and an empty server name drops
// the Server line. With both empty, 200 is just the status line and a blank line.
TEST(ReplyTest, StockRepliesWithoutBody) {
    EXPECT_EQ(wire_text(reply::stock_reply(reply::not_modified, "Node")),
              "HTTP/1.1 304 Not Modified\r\nServer: Node\r\n\r\n");
    EXPECT_EQ(wire_text(reply::stock_reply(reply::switching_protocols, "")),
              "HTTP/1.1 101 Switching Protocols\r\n\r\n");
    EXPECT_EQ(wire_text(reply::stock_reply(reply::ok, "")), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(ReplyTest, StockReplyWithoutServerName) {
    const reply rep = reply::stock_reply(reply::not_found, "");
    // Stops the test here on a wrong count, before the indexing below could read past the end.
    ASSERT_EQ(rep.headers.size(), 2u);
    EXPECT_EQ(rep.headers[0].name, "Content-Length");
    EXPECT_EQ(rep.headers[1].name, "Content-Type");
    EXPECT_EQ(rep.content, stock_replies::not_found);
}

// A status the table lacks, such as 418, falls back to 500 in three places: the status line,
// to_string and the body of the stock reply.
TEST(ReplyTest, StatusOutsideTheTableIsSentAsServerError) {
    reply rep;
    rep.status = static_cast<reply::status_type>(418);
    EXPECT_EQ(wire_text(rep), "HTTP/1.1 500 Internal Server Error\r\n\r\n");
    EXPECT_EQ(stock_replies::to_string(rep.status), stock_replies::internal_server_error);
    EXPECT_EQ(reply::stock_reply(rep.status, "").content, stock_replies::internal_server_error);
}

// The headers go out as they stand in the vector and none is added: the four content bytes bring
// no Content-Length, and a header with empty name and value still gives a line of its own.
TEST(ReplyTest, HeadersAndContentInSendingOrder) {
    reply rep;
    rep.status = reply::created;
    rep.headers = {{"A", "1"}, {"", ""}, {"B", "two"}};
    rep.content = "body";
    EXPECT_EQ(wire_text(rep), "HTTP/1.1 201 Created\r\nA: 1\r\n: \r\nB: two\r\n\r\nbody");
}

TEST(ReplyTest, EveryStatusHasItsLineAndBody) {
    const struct {
        reply::status_type status;
        const char* line;
        // Null marks a status whose stock body is empty.
        const char* heading;
    } table[] = {
        {reply::switching_protocols, "101 Switching Protocols", nullptr},
        {reply::ok, "200 OK", nullptr},
        {reply::created, "201 Created", "201 Created"},
        {reply::accepted, "202 Accepted", "202 Accepted"},
        {reply::no_content, "204 No Content", "204 Content"},
        {reply::multiple_choices, "300 Multiple Choices", "300 Multiple Choices"},
        {reply::moved_permanently, "301 Moved Permanently", "301 Moved Permanently"},
        {reply::moved_temporarily, "302 Moved Temporarily", "302 Moved Temporarily"},
        {reply::not_modified, "304 Not Modified", nullptr},
        {reply::bad_request, "400 Bad Request", "400 Bad Request"},
        {reply::unauthorized, "401 Unauthorized", "401 Unauthorized"},
        {reply::forbidden, "403 Forbidden", "403 Forbidden"},
        {reply::not_found, "404 Not Found", "404 Not Found"},
        {reply::request_timeout, "408 Request Timeout", "408 Request Timeout"},
        {reply::payload_too_large, "413 Payload Too Large", "413 Payload Too Large"},
        {reply::uri_too_long, "414 URI Too Long", "414 URI Too Long"},
        {reply::misdirected_request, "421 Misdirected Request", "421 Misdirected Request"},
        {reply::request_header_fields_too_large, "431 Request Header Fields Too Large",
         "431 Request Header Fields Too Large"},
        {reply::internal_server_error, "500 Internal Server Error", "500 Internal Server Error"},
        {reply::not_implemented, "501 Not Implemented", "501 Not Implemented"},
        {reply::bad_gateway, "502 Bad Gateway", "502 Bad Gateway"},
        {reply::service_unavailable, "503 Service Unavailable", "503 Service Unavailable"},
    };
    for (const auto& row : table) {
        reply rep;
        rep.status = row.status;
        EXPECT_EQ(wire_text(rep), std::string("HTTP/1.1 ") + row.line + "\r\n\r\n");
        const std::string body = stock_replies::to_string(row.status);
        if (row.heading == nullptr) {
            EXPECT_EQ(body, "") << row.line;
        } else {
            EXPECT_NE(body.find(std::string("<h1>") + row.heading + "</h1>"), std::string::npos)
                << body;
            // With start 0, rfind can match at index 0 and nowhere else, so this tests the prefix.
            EXPECT_EQ(body.rfind("<html><head><title>", 0), 0u) << body;
        }
    }
}

// Extensions match by exact spelling: "html" is known and "HTML" is not. One that is missing from
// the map gives an empty type, not a default.
TEST(MimeTypesTest, TableLookups) {
    const struct {
        const char* extension;
        const char* type;
    } table[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"HTML", ""},
        {"jpg", "image/jpeg"},
        {"jpeg", ""},
        {"", ""},
        {"woff", "application/font-woff"},
        {"woff2", "font/woff2"},
        {"bvh", "text/plain"},
        {"c3d", "application/octet-stream"},
        {"dae", "application/xml"},
        {"fbx", "application/octet-stream"},
        {"ico", "image/vnd.microsoft.icon"},
        {"svg", "image/svg+xml"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(mime_types::extension_to_type(row.extension), row.type) << row.extension;
    }
    // Pins the number of entries, so adding or removing a type means changing this number too.
    EXPECT_EQ(mime_types::make_mime_map().size(), 22u);
}

} // namespace
