#include "net/http/reply.hpp"

namespace QTX::http::server {

namespace {

std::string status_line(const char* code_and_reason) {
    return std::string("HTTP/1.1 ") + code_and_reason + "\r\n";
}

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
const std::string request_header_fields_too_large =
    status_line("431 Request Header Fields Too Large");
const std::string internal_server_error = status_line("500 Internal Server Error");
const std::string not_implemented = status_line("501 Not Implemented");
const std::string bad_gateway = status_line("502 Bad Gateway");
const std::string service_unavailable = status_line("503 Service Unavailable");

namespace {
const std::string& line_of(reply::status_type status) {
    switch (status) {
    case reply::switching_protocols: return switching_protocols;
    case reply::ok: return ok;
    case reply::created: return created;
    case reply::accepted: return accepted;
    case reply::no_content: return no_content;
    case reply::multiple_choices: return multiple_choices;
    case reply::moved_permanently: return moved_permanently;
    case reply::moved_temporarily: return moved_temporarily;
    case reply::not_modified: return not_modified;
    case reply::bad_request: return bad_request;
    case reply::unauthorized: return unauthorized;
    case reply::forbidden: return forbidden;
    case reply::not_found: return not_found;
    case reply::request_timeout: return request_timeout;
    case reply::payload_too_large: return payload_too_large;
    case reply::uri_too_long: return uri_too_long;
    case reply::request_header_fields_too_large: return request_header_fields_too_large;
    case reply::not_implemented: return not_implemented;
    case reply::bad_gateway: return bad_gateway;
    case reply::service_unavailable: return service_unavailable;
    case reply::internal_server_error: break;
    }
    return internal_server_error;
}
} // namespace

boost::asio::const_buffer to_buffer(reply::status_type status) {
    return boost::asio::buffer(line_of(status));
}
} // namespace status_strings

namespace stock_replies {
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
const std::string request_header_fields_too_large =
    page("Request Header Fields Too Large", "431 Request Header Fields Too Large");
const std::string internal_server_error =
    page("Internal Server Error", "500 Internal Server Error");
const std::string not_implemented = page("Not Implemented", "501 Not Implemented");
const std::string bad_gateway = page("Bad Gateway", "502 Bad Gateway");
const std::string service_unavailable = page("Service Unavailable", "503 Service Unavailable");

std::string to_string(reply::status_type status) {
    switch (status) {
    case reply::switching_protocols:
    case reply::ok:
    case reply::not_modified:
        return {};
    case reply::created: return created;
    case reply::accepted: return accepted;
    case reply::no_content: return no_content;
    case reply::multiple_choices: return multiple_choices;
    case reply::moved_permanently: return moved_permanently;
    case reply::moved_temporarily: return moved_temporarily;
    case reply::bad_request: return bad_request;
    case reply::unauthorized: return unauthorized;
    case reply::forbidden: return forbidden;
    case reply::not_found: return not_found;
    case reply::request_timeout: return request_timeout;
    case reply::payload_too_large: return payload_too_large;
    case reply::uri_too_long: return uri_too_long;
    case reply::request_header_fields_too_large: return request_header_fields_too_large;
    case reply::not_implemented: return not_implemented;
    case reply::bad_gateway: return bad_gateway;
    case reply::service_unavailable: return service_unavailable;
    case reply::internal_server_error: break;
    }
    return internal_server_error;
}
} // namespace stock_replies

std::vector<boost::asio::const_buffer> reply::to_buffers() const {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(headers.size() * 4 + 3);
    buffers.push_back(status_strings::to_buffer(status));
    for (const header& h : headers) {
        buffers.push_back(boost::asio::buffer(h.name));
        buffers.push_back(boost::asio::buffer(misc_strings::name_value_separator));
        buffers.push_back(boost::asio::buffer(h.value));
        buffers.push_back(boost::asio::buffer(misc_strings::crlf));
    }
    buffers.push_back(boost::asio::buffer(misc_strings::crlf));
    buffers.push_back(boost::asio::buffer(content));
    return buffers;
}

reply reply::stock_reply(status_type status, const std::string& server_name) {
    reply rep;
    rep.status = status;
    if (status != switching_protocols && status != not_modified) {
        rep.content = stock_replies::to_string(status);
    }
    if (!server_name.empty()) {
        rep.headers.push_back(header{"Server", server_name});
    }
    if (!rep.content.empty()) {
        rep.headers.push_back(header{"Content-Length", std::to_string(rep.content.size())});
        rep.headers.push_back(header{"Content-Type", "text/html"});
    }
    return rep;
}

} // namespace QTX::http::server
