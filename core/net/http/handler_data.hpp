#pragma once

#include "net/http/header.hpp"
#include "net/http/reply.hpp"
#include "net/wire/peer_owner.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QTX::http {

// What a route function receives and fills. The references point at values that the request
// handler and the connection keep alive for the length of one route call.
struct HandlerData {
    using string_map = boost::unordered_flat_map<std::string, std::string>;

    HandlerData(const std::string& path, const std::string& host, const string_map& headers,
                const string_map& params, const std::string& body,
                std::filesystem::path& resolved_path, std::string& resolved,
                std::string& content_type, std::string& content);

    // Percent-decoding of a request target; false on a malformed escape.
    static bool url_decode(const std::string& in, std::string& out);
    // Splits a target into its path and query parameters; always true.
    static bool url_to_param(const std::string& url, std::string& path, string_map& params);

    // Decoded, query removed, begins with '/', holds no ".." and no control byte.
    const std::string& path;
    // "Host" as sent, port included; empty when absent.
    const std::string& host;
    // Request headers by exact name; of two equal names the later value.
    const string_map& headers;
    const string_map& params;
    const std::string& body;
    std::filesystem::path& resolved_path;
    std::string& resolved;
    // Preset from the path's extension; sent as "Content-Type" when not empty.
    std::string& content_type;
    // The reply body; empty on entry.
    std::string& content;
    // A body the route shares with its cache, sent instead of `content` when set.
    std::shared_ptr<const std::string> shared_content;
    // A file sent as the body instead of `content`, piece by piece as the client takes it.
    std::shared_ptr<server::file_body> file;

    bool no_store = false;
    // A redirect target: the reply becomes a 301 to it.
    std::string location;
    std::string content_encoding;
    std::vector<server::header> reply_headers;
    bool cross_origin = false;
    // The request's Origin is one of the unit's own or a listed one (false without Origin).
    bool origin_allowed = false;
    // Who the client is, asked by the routes that run Lua; null when the request came through no
    // socket.
    const io::peer_lookup* peer = nullptr;
    // Whether the client has left for good; null when the request came through no socket.
    const std::function<bool()>* client_gone = nullptr;
    bool not_modified = false;
    std::string last_modified;
    // The stock reply a negative result gets, so a route can refuse with more than 400.
    server::reply::status_type refusal_status = server::reply::bad_request;
};

} // namespace QTX::http
