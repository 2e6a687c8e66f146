#include "net/http/request_handler.hpp"

#include "foundation/lower_case.hpp"
#include "net/http/mime_types.hpp"
#include "net/wire/url_decode.hpp"

#include <algorithm>
#include <optional>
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

// The one value of a header, its name in any case: empty when absent, none when it is sent
// more than once.
std::optional<std::string> single_value(const std::vector<header>& headers, std::string_view name) {
    std::optional<std::string> found;
    for (const header& h : headers) {
        if (!veltra::equal_ignoring_case(h.name, name)) {
            continue;
        }
        if (found) {
            return std::nullopt;
        }
        found = h.value;
    }
    return found ? found : std::string();
}

} // namespace

request_handler::request_handler(const resolver_type& resolver, const std::string& server_name)
    : resolver_(resolver), server_name_(server_name) {}

bool request_handler::add_route(const std::string& method, const std::string& extension,
                                const route_type& route) {
    return routes_.emplace(std::make_pair(method, extension), route).second;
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

void request_handler::handle_request(const request& req, reply& rep) {
    answer(req, rep);
    // The headers, Content-Length included, are those GET gets.
    if (req.method == "HEAD") {
        rep.content.clear();
        rep.shared_content.reset();
        rep.file.reset();
    }
}

void request_handler::answer(const request& req, reply& rep) {
    std::string path;
    HandlerData::string_map params;
    if (!http::decode_target(req.uri, path, params)) {
        rep = reply::stock_reply(reply::bad_request, server_name_);
        return;
    }

    const auto host = single_value(req.headers, "Host");
    const auto origin = single_value(req.headers, "Origin");
    if (!host || !origin || !path_is_safe(path)) {
        rep = reply::stock_reply(reply::bad_request, server_name_);
        return;
    }
    // A page on a name that its site made resolve to this unit sends that name: nothing it asks
    // for may reach a route. A request without Host comes from a program, not a browser.
    if (!host->empty() && !policy_.host_allowed(*host, req.local_address)) {
        rep = reply::stock_reply(reply::misdirected_request, server_name_);
        return;
    }
    HandlerData::string_map headers;
    for (const header& h : req.headers) {
        headers.insert_or_assign(h.name, h.value);
    }
    // Of the unit's names, only an origin on this very port is one of its own pages.
    const bool origin_allowed =
        !origin->empty() && policy_.origin_allowed(*origin, req.local_address, *host);
    // Routes behind POST run scripts: a page of another site must not drive them.
    if (req.method == "POST" && !origin->empty() && !origin_allowed) {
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
    const route_type* route = find_route(req.method == "HEAD" ? "GET" : req.method, extension);
    if (route == nullptr) {
        rep = reply::stock_reply(reply::bad_request, server_name_);
        return;
    }

    std::string content_type = mime_types::extension_to_type(extension);
    rep.content.clear();
    rep.shared_content.reset();
    rep.file.reset();
    HandlerData data(path, *host, headers, params, req.content, resolved_path, resolved,
                     content_type, rep.content);
    data.origin_allowed = origin_allowed;
    if (req.peer) {
        data.peer = &req.peer;
    }
    if (req.client_gone) {
        data.client_gone = &req.client_gone;
    }
    const int rc = (*route)(data);
    shape_reply(rc, data, origin_allowed ? *origin : std::string(), rep);
}

void request_handler::shape_reply(int rc, const HandlerData& data, const std::string& origin,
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
    // Only the unit's own origins and listed ones may read a reply, never any site: the origin
    // is named unless the route named it already.
    const bool names_origin =
        std::any_of(data.reply_headers.begin(), data.reply_headers.end(),
                    [](const header& h) { return h.name == "Access-Control-Allow-Origin"; });
    if (!origin.empty() && !names_origin) {
        rep.headers.push_back(header{"Access-Control-Allow-Origin", origin});
        rep.headers.push_back(header{"Vary", "Origin"});
    }
    // Extra headers reach here only with the cross-origin flag set.
    rep.headers.insert(rep.headers.end(), data.reply_headers.begin(), data.reply_headers.end());
    // A large file goes out in pieces after the head; its length is the one announced.
    rep.shared_content = data.shared_content;
    rep.file = data.file;
    const auto length = rep.file ? rep.file->size() : rep.body().size();
    rep.headers.push_back(header{"Content-Length", std::to_string(length)});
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
