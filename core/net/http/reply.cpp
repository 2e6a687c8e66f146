/*
 * Turns a reply into the bytes of an HTTP/1.1 response and builds the stock replies for statuses
 * that carry no content of their own. Status lines and HTML pages are made once at start-up, and
 * one table ties each status to its line and page. Both stock_reply and to_buffers go through
 * entry_of, so they agree on what an unlisted status becomes. A reply is normally filled first,
 * headers included, and then laid out by to_buffers for the write.
 */
#include "net/http/reply.hpp"

namespace QTX::http::server {

namespace {

// The line break is included, so headers can follow directly: "200 OK" becomes the 17 bytes of
// "HTTP/1.1 200 OK" and its CR LF.
std::string status_line(const char* code_and_reason) {
    return std::string("HTTP/1.1 ") + code_and_reason + "\r\n";
}

// Both texts go into the markup unescaped, so they must be plain text without HTML characters, as
// the constants below are.
std::string page(const char* title, const char* heading) {
    return std::string("<html><head><title>") + title + "</title></head><body><h1>" + heading +
           "</h1></body></html>";
}

} // namespace

namespace status_strings {
const std::string switching_protocols = status_line("101 Switching Protocols");
const std::string ok = status_line("200 OK");
const std::string created = status_line("201 Created");
const std::string accepted = status_line("202 Accepted");
const std::string no_content = status_line("204 No Content");
const std::string multiple_choices = status_line("300 Multiple Choices");
const std::string moved_permanently = status_line("301 Moved Permanently");
const std::string moved_temporarily = status_line("302 Moved Temporarily");
const std::string not_modified = status_line("304 Not Modified");
const std::string bad_request = status_line("400 Bad Request");
const std::string unauthorized = status_line("401 Unauthorized");
const std::string forbidden = status_line("403 Forbidden");
const std::string not_found = status_line("404 Not Found");
const std::string request_timeout = status_line("408 Request Timeout");
const std::string payload_too_large = status_line("413 Payload Too Large");
const std::string uri_too_long = status_line("414 URI Too Long");
const std::string misdirected_request = status_line("421 Misdirected Request");
const std::string request_header_fields_too_large =
    status_line("431 Request Header Fields Too Large");
const std::string internal_server_error = status_line("500 Internal Server Error");
const std::string not_implemented = status_line("501 Not Implemented");
const std::string bad_gateway = status_line("502 Bad Gateway");
const std::string service_unavailable = status_line("503 Service Unavailable");

} // namespace status_strings

namespace stock_replies {
// 101, 200 and 304 have a status line above but no page here; their table entries hold a null body
// instead.
const std::string created = page("Created", "201 Created");
const std::string accepted = page("Accepted", "202 Accepted");
const std::string no_content = page("No Content", "204 Content");
const std::string multiple_choices = page("Multiple Choices", "300 Multiple Choices");
const std::string moved_permanently = page("Moved Permanently", "301 Moved Permanently");
const std::string moved_temporarily = page("Moved Temporarily", "302 Moved Temporarily");
const std::string bad_request = page("Bad Request", "400 Bad Request");
const std::string unauthorized = page("Unauthorized", "401 Unauthorized");
const std::string forbidden = page("Forbidden", "403 Forbidden");
const std::string not_found = page("Not Found", "404 Not Found");
const std::string request_timeout = page("Request Timeout", "408 Request Timeout");
const std::string payload_too_large = page("Payload Too Large", "413 Payload Too Large");
const std::string uri_too_long = page("URI Too Long", "414 URI Too Long");
const std::string misdirected_request = page("Misdirected Request", "421 Misdirected Request");
const std::string request_header_fields_too_large =
    page("Request Header Fields Too Large", "431 Request Header Fields Too Large");
const std::string internal_server_error =
    page("Internal Server Error", "500 Internal Server Error");
const std::string not_implemented = page("Not Implemented", "501 Not Implemented");
const std::string bad_gateway = page("Bad Gateway", "502 Bad Gateway");
const std::string service_unavailable = page("Service Unavailable", "503 Service Unavailable");

} // namespace stock_replies

namespace {

// Every status the server sends with its own line, and its stock body (none where the status
// has no body).
struct status_entry {
    reply::status_type status;
    // Must not be null, since to_buffers dereferences it without a check.
    const std::string* line;
    // Null is allowed and is read as an empty body by stock_replies::to_string.
    const std::string* body;
};

// Order does not matter, as the statuses are distinct and the search compares each in turn. A
// status added to the enum needs an entry here, or it goes out with the 500 line. The entries hold
// addresses rather than copies, so the strings must live as long as the table, which namespace
// scope gives them.
const status_entry status_table[] = {
    {reply::switching_protocols, &status_strings::switching_protocols, nullptr},
    {reply::ok, &status_strings::ok, nullptr},
    {reply::created, &status_strings::created, &stock_replies::created},
    {reply::accepted, &status_strings::accepted, &stock_replies::accepted},
    {reply::no_content, &status_strings::no_content, &stock_replies::no_content},
    {reply::multiple_choices, &status_strings::multiple_choices, &stock_replies::multiple_choices},
    {reply::moved_permanently, &status_strings::moved_permanently,
     &stock_replies::moved_permanently},
    {reply::moved_temporarily, &status_strings::moved_temporarily,
     &stock_replies::moved_temporarily},
    {reply::not_modified, &status_strings::not_modified, nullptr},
    {reply::bad_request, &status_strings::bad_request, &stock_replies::bad_request},
    {reply::unauthorized, &status_strings::unauthorized, &stock_replies::unauthorized},
    {reply::forbidden, &status_strings::forbidden, &stock_replies::forbidden},
    {reply::not_found, &status_strings::not_found, &stock_replies::not_found},
    {reply::request_timeout, &status_strings::request_timeout, &stock_replies::request_timeout},
    {reply::payload_too_large, &status_strings::payload_too_large,
     &stock_replies::payload_too_large},
    {reply::uri_too_long, &status_strings::uri_too_long, &stock_replies::uri_too_long},
    {reply::misdirected_request, &status_strings::misdirected_request,
     &stock_replies::misdirected_request},
    {reply::request_header_fields_too_large, &status_strings::request_header_fields_too_large,
     &stock_replies::request_header_fields_too_large},
    {reply::internal_server_error, &status_strings::internal_server_error,
     &stock_replies::internal_server_error},
    {reply::not_implemented, &status_strings::not_implemented, &stock_replies::not_implemented},
    {reply::bad_gateway, &status_strings::bad_gateway, &stock_replies::bad_gateway},
    {reply::service_unavailable, &status_strings::service_unavailable,
     &stock_replies::service_unavailable},
};

// A status outside the table is sent as an internal server error.
const status_entry& entry_of(reply::status_type status) {
    for (const status_entry& entry : status_table) {
        if (entry.status == status) {
            return entry;
        }
    }
    // This second search ends because internal_server_error is in the table; removing that entry
    // would make the call recurse without end.
    return entry_of(reply::internal_server_error);
}

} // namespace

// Returns a copy, so the caller may change or move it without touching the shared page. An
// unlisted status yields the 500 page.
std::string stock_replies::to_string(reply::status_type status) {
    const std::string* body = entry_of(status).body;
    return body == nullptr ? std::string() : *body;
}

// Writes the status line and headers into head and returns it with the body as two buffers, so the
// body is not copied behind the headers. No header is added here: Content-Length must already be
// among the headers if the reply is to carry one.
std::array<boost::asio::const_buffer, 2> reply::to_buffers(std::string& head) const {
    const std::string& line = *entry_of(status).line;
    // The exact length of the head is summed first, so the appends below need no reallocation. The
    // line break counted here is the empty line that ends the headers.
    std::size_t size = line.size() + misc_strings::crlf.size();
    for (const header& h : headers) {
        size += h.name.size() + misc_strings::name_value_separator.size() + h.value.size() +
                misc_strings::crlf.size();
    }
    // The caller's string may be reused from an earlier reply; its old text is dropped.
    head.clear();
    head.reserve(size);
    head += line;
    for (const header& h : headers) {
        head += h.name;
        head += misc_strings::name_value_separator;
        head += h.value;
        head += misc_strings::crlf;
    }
    // The empty line separates headers from body and is needed even when there are no headers or
    // no body.
    head += misc_strings::crlf;
    // The buffers only point at their bytes. The caller must keep head and this reply alive and
    // unchanged until the write has finished.
    return {boost::asio::buffer(head), boost::asio::buffer(body())};
}

// Builds a complete reply from the status alone. For 404 the page is 85 bytes, so the headers are
// Server (when a name is given), Content-Length "85" and Content-Type "text/html".
reply reply::stock_reply(status_type status, const std::string& server_name) {
    reply rep;
    // The status is stored as given, even when unlisted; to_buffers then picks the 500 line, which
    // matches the 500 page chosen below.
    rep.status = status;
    // HTTP allows no body on 101 and 304, so these keep empty content whatever the table says.
    if (status != switching_protocols && status != not_modified) {
        rep.content = stock_replies::to_string(status);
    }
    if (!server_name.empty()) {
        rep.headers.push_back(header{"Server", server_name});
    }
    // With empty content, as for 101, 200 and 304, neither header is added; a caller that fills in
    // content afterwards must add them itself.
    if (!rep.content.empty()) {
        rep.headers.push_back(header{"Content-Length", std::to_string(rep.content.size())});
        rep.headers.push_back(header{"Content-Type", "text/html"});
    }
    return rep;
}

} // namespace QTX::http::server
