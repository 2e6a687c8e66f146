#pragma once

#include "net/http/handler_data.hpp"
#include "net/http/reply.hpp"
#include "net/http/request.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace QTX::http::server {

// Turns a complete request into a reply: checks the target, picks a route by method and
// extension, runs it and shapes the reply from its result.
class request_handler {
public:
    using resolver_type =
        std::function<bool(const std::string&, std::string&, std::filesystem::path&)>;
    using route_type = std::function<int(HandlerData&)>;

    request_handler(const resolver_type& resolver, const std::string& server_name);
    request_handler(const request_handler&) = delete;
    request_handler& operator=(const request_handler&) = delete;

    // False when the key already has a route, which then stays.
    bool add_route(const std::string& method, const std::string& extension,
                   const route_type& route);

    // An origin, besides the request's own host, whose POST requests are let through.
    void allow_origin(const std::string& origin);
    // Whether a request from the origin to the host is let through: the origin names that very
    // host, or it is one of the allowed origins.
    bool origin_allowed(const std::string& origin, const std::string& host) const;

    // Exceptions of a route leave this call; the connection answers them.
    void handle_request(const request& req, reply& rep);

    const std::string& server_name() const { return server_name_; }

    // The extension of the last path segment, without the dot; empty when that segment has
    // no dot.
    static std::string extension_of(const std::string& path);

private:
    const route_type* find_route(const std::string& method, const std::string& extension) const;
    void shape_reply(int rc, const HandlerData& data, bool is_post, bool has_origin,
                     reply& rep) const;

    resolver_type resolver_;
    boost::unordered_flat_map<std::pair<std::string, std::string>, route_type> routes_;
    std::string server_name_;
    std::vector<std::string> allowed_origins_;
};

} // namespace QTX::http::server
