#pragma once

#include "net/http/file_body.hpp"
#include "net/http/header.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <memory>
#include <string>
#include <vector>

namespace QTX::http::server {

// One reply: status, headers in sending order and a body sent unchanged.
struct reply {
    enum status_type : int {
        switching_protocols = 101,
        ok = 200,
        created = 201,
        accepted = 202,
        no_content = 204,
        multiple_choices = 300,
        moved_permanently = 301,
        moved_temporarily = 302,
        not_modified = 304,
        bad_request = 400,
        unauthorized = 401,
        forbidden = 403,
        not_found = 404,
        request_timeout = 408,
        payload_too_large = 413,
        uri_too_long = 414,
        misdirected_request = 421,
        request_header_fields_too_large = 431,
        internal_server_error = 500,
        not_implemented = 501,
        bad_gateway = 502,
        service_unavailable = 503
    } status = ok;

    std::vector<header> headers;
    std::string content;
    // A body shared with a cache, sent instead of `content` when set: no copy per reply.
    std::shared_ptr<const std::string> shared_content;
    // Set instead of content for a large file: sent piece by piece after the headers.
    std::shared_ptr<file_body> file;

    // The body that goes out.
    const std::string& body() const { return shared_content ? *shared_content : content; }

    // The gather list for one write: the status line and headers written into head, then the
    // body. A head of its own keeps the list at two buffers whatever the number of headers, so
    // a reply leaves in one system call. The reply and head must stay alive and unchanged until
    // the write completes.
    std::array<boost::asio::const_buffer, 2> to_buffers(std::string& head) const;

    // A complete small reply: the status's stock body (none for 101, 200 and 304), "Server" when
    // the name is set, and the length and type of a body when there is one.
    static reply stock_reply(status_type status, const std::string& server_name);
};

namespace status_strings {
extern const std::string switching_protocols;
extern const std::string ok;
extern const std::string created;
extern const std::string accepted;
extern const std::string no_content;
extern const std::string multiple_choices;
extern const std::string moved_permanently;
extern const std::string moved_temporarily;
extern const std::string not_modified;
extern const std::string bad_request;
extern const std::string unauthorized;
extern const std::string forbidden;
extern const std::string not_found;
extern const std::string request_timeout;
extern const std::string payload_too_large;
extern const std::string uri_too_long;
extern const std::string misdirected_request;
extern const std::string request_header_fields_too_large;
extern const std::string internal_server_error;
extern const std::string not_implemented;
extern const std::string bad_gateway;
extern const std::string service_unavailable;
} // namespace status_strings

namespace stock_replies {
extern const std::string created;
extern const std::string accepted;
extern const std::string no_content;
extern const std::string multiple_choices;
extern const std::string moved_permanently;
extern const std::string moved_temporarily;
extern const std::string bad_request;
extern const std::string unauthorized;
extern const std::string forbidden;
extern const std::string not_found;
extern const std::string request_timeout;
extern const std::string payload_too_large;
extern const std::string uri_too_long;
extern const std::string misdirected_request;
extern const std::string request_header_fields_too_large;
extern const std::string internal_server_error;
extern const std::string not_implemented;
extern const std::string bad_gateway;
extern const std::string service_unavailable;

// The stock body of a status: empty for 101, 200 and 304, the 500 body for an unknown status.
std::string to_string(reply::status_type status);
} // namespace stock_replies

namespace misc_strings {
inline const std::string name_value_separator = ": ";
inline const std::string crlf = "\r\n";
} // namespace misc_strings

} // namespace QTX::http::server
