#include "net/http/request_handler.hpp"

#include "net/http/mime_types.hpp"

#include <algorithm>
#include <string_view>

namespace QTX::http::server {

namespace {

const std::string empty_key;

// Absent, relative, climbing or carrying control bytes: none of these reach a route.
bool path_is_safe(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find("..") != std::string::npos) {
        return false;
    }
    return std::none_of(path.begin(), path.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

const std::string& value_of(const HandlerData::string_map& headers, const std::string& name) {
    const auto found = headers.find(name);
    return found == headers.end() ? empty_key : found->second;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; };
        return lower(x) == lower(y);
    });
}

} // namespace

request_handler::request_handler(const resolver_type& resolver, const std::string& server_name)
    : resolver_(resolver), server_name_(server_name) {}

bool request_handler::add_route(const std::string& method, const std::string& extension,
                                const route_type& route) {
    return routes_.emplace(std::make_pair(method, extension), route).second;
}

void request_handler::allow_origin(const std::string& origin) {
    allowed_origins_.push_back(origin);
}

std::string request_handler::extension_of(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string::npos || slash == std::string::npos || slash > dot) {
        return {};
    }
    return path.substr(dot + 1);
}

const request_handler::route_type* request_handler::find_route(const std::string& method,
                                                               const std::string& extension) const {
    auto found = routes_.find(std::make_pair(method, extension));
    if (found == routes_.end() && !extension.empty()) {
        found = routes_.find(std::make_pair(method, empty_key));
    }
    if (found == routes_.end()) {
        found = routes_.find(std::make_pair(empty_key, empty_key));
    }
    return found == routes_.end() ? nullptr : &found->second;
}

// A browser names the page's origin as "scheme://authority"; the request is same-origin when
// that authority is the host the request was sent to.
bool request_handler::origin_allowed(const std::string& origin, const std::string& host) const {
    if (std::find(allowed_origins_.begin(), allowed_origins_.end(), origin) !=
        allowed_origins_.end()) {
        return true;
    }
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string::npos || host.empty()) {
        return false;
    }
    return equal_ignoring_case(std::string_view(origin).substr(scheme_end + 3), host);
}

void request_handler::handle_request(const request& req, reply& rep) {
    std::string decoded;
    if (!HandlerData::url_decode(req.uri, decoded)) {
        rep = reply::stock_reply(reply::bad_request, server_name_);
        return;
    }
    std::string path;
    HandlerData::string_map params;
    HandlerData::url_to_param(decoded, path, params);

    HandlerData::string_map headers;
    for (const header& h : req.headers) {
        headers.insert_or_assign(h.name, h.value);
    }
    const std::string& host = value_of(headers, "Host");
    const std::string& origin = value_of(headers, "Origin");

    if (!path_is_safe(path)) {
        rep = reply::stock_reply(reply::bad_request, server_name_);
        return;
    }
    // Routes behind POST run scripts: a page of another site must not drive them.
    const bool is_post = req.method == "POST";
    if (is_post && !origin.empty() && !origin_allowed(origin, host)) {
        rep = reply::stock_reply(reply::forbidden, server_name_);
        return;
    }

    std::string resolved;
    std::filesystem::path resolved_path;
    if (resolver_ && !resolver_(path, resolved, resolved_path)) {
        resolved.clear();
        resolved_path.clear();
    }
    const std::string extension = extension_of(resolved.empty() ? path : resolved);
    const route_type* route = find_route(req.method, extension);
    if (route == nullptr) {
        rep = reply::stock_reply(reply::bad_request, server_name_);
        return;
    }

    std::string content_type = mime_types::extension_to_type(extension);
    rep.content.clear();
    HandlerData data(path, host, headers, params, req.content, resolved_path, resolved,
                     content_type, rep.content);
    const int rc = (*route)(data);
    shape_reply(rc, data, is_post, !origin.empty(), rep);
}

void request_handler::shape_reply(int rc, const HandlerData& data, bool is_post, bool has_origin,
                                  reply& rep) const {
    if (rc < 0) {
        rep = reply::stock_reply(data.refusal_status, server_name_);
        return;
    }
    if (rc == 0) {
        rep = reply::stock_reply(reply::not_found, server_name_);
        return;
    }
    if (!data.location.empty()) {
        rep.status = reply::moved_permanently;
        rep.headers.assign({header{"Location", data.location}});
        return;
    }
    if (!data.cross_origin && !data.reply_headers.empty()) {
        rep = reply::stock_reply(reply::switching_protocols, server_name_);
        rep.headers.insert(rep.headers.end(), data.reply_headers.begin(), data.reply_headers.end());
        return;
    }
    if (data.not_modified) {
        rep = reply::stock_reply(reply::not_modified, server_name_);
        return;
    }
    rep.status = reply::ok;
    rep.headers.clear();
    if (!server_name_.empty()) {
        rep.headers.push_back(header{"Server", server_name_});
    }
    // A POST reply never invites other origins to read it, nor does a reply whose route named
    // the one origin it answers.
    const bool names_origin =
        std::any_of(data.reply_headers.begin(), data.reply_headers.end(),
                    [](const header& h) { return h.name == "Access-Control-Allow-Origin"; });
    if (!is_post && !names_origin && (has_origin || data.cross_origin)) {
        rep.headers.push_back(header{"Access-Control-Allow-Origin", "*"});
    }
    // Extra headers reach here only with the cross-origin flag set.
    rep.headers.insert(rep.headers.end(), data.reply_headers.begin(), data.reply_headers.end());
    rep.headers.push_back(header{"Content-Length", std::to_string(rep.content.size())});
    if (!data.content_type.empty()) {
        rep.headers.push_back(header{"Content-Type", data.content_type});
    }
    if (!data.content_encoding.empty()) {
        rep.headers.push_back(header{"Content-Encoding", data.content_encoding});
    }
    if (rc != 1 || data.no_store) {
        rep.headers.push_back(header{"Cache-Control", "no-store"});
    }
    if (!data.last_modified.empty()) {
        rep.headers.push_back(header{"Last-Modified", data.last_modified});
    }
}

} // namespace QTX::http::server
