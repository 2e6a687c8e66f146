#pragma once

#include "net/http/header.hpp"
#include "net/wire/host_policy.hpp"
#include "net/wire/peer_owner.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace QTX::http::server {

// One request as the parser fills it: the target stays raw, headers keep arrival order and
// duplicates.
struct request {
    std::string method;
    std::string uri;
    int http_version_major = 0;
    int http_version_minor = 0;
    std::vector<header> headers;
    // Only meaningful once the parser has entered the body.
    std::uint64_t content_length = 0;
    std::string content;
    // The address the client connected to (the server's end), so the request handler can tell
    // the unit's own addresses in Host and Origin; empty or unspecified when unknown.
    io::host_policy::reached_address local_address;
    // Who the client is (from this machine? whose socket?), for the routes that run Lua; empty
    // when the request came through no socket.
    io::peer_lookup peer;
    // Whether the client has left for good (io::peer_left), for the routes that run Lua: what
    // runs for a client that is gone is ended. Empty when the request came through no socket.
    std::function<bool()> client_gone;
};

} // namespace QTX::http::server
