#pragma once

#include "net/http/handler_data.hpp"
#include "net/http/reply.hpp"
#include "net/http/request.hpp"
#include "net/wire/host_policy.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace QTX::http::server {

// Turns a complete request into a reply: checks the target and the names in Host and Origin,
// picks a route by method and extension (HEAD takes GET's and sends no body), runs it and
// shapes the reply from its result.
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

    // Which Host a request may name (others get 421 before any route) and which Origin is
    // let through: a POST from another origin gets 403, and only an allowed origin is named in
    // "Access-Control-Allow-Origin".
    void set_host_policy(io::host_policy policy) { policy_ = std::move(policy); }
    const io::host_policy& host_policy() const { return policy_; }

    // Exceptions of a route leave this call; the connection answers them.
    void handle_request(const request& req, reply& rep);

    const std::string& server_name() const { return server_name_; }

    // The extension of the last path segment, without the dot; empty when that segment has
    // no dot.
    static std::string extension_of(const std::string& path);

private:
    void answer(const request& req, reply& rep);
    const route_type* find_route(const std::string& method, const std::string& extension) const;
    void shape_reply(int rc, const HandlerData& data, const std::string& origin, reply& rep) const;

    resolver_type resolver_;
    boost::unordered_flat_map<std::pair<std::string, std::string>, route_type> routes_;
    std::string server_name_;
    io::host_policy policy_;
};

} // namespace QTX::http::server
