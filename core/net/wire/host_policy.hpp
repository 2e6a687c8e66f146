#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace QTX::io {

// Which names a request may carry in its Host and Origin headers. A page of another site must
// neither reach the unit through a name it made resolve to the unit (DNS rebinding: the browser
// then sends that name as Host and as Origin) nor read what the unit answers it. The HTTP service
// and the WebSocket handshake both judge by it; the service layer fills it from the settings.
class host_policy {
public:
    // The address the client connected to, asked only when a Host or Origin spells an address
    // that is no loopback one: finding it costs a system call per request.
    using reached_address = std::function<boost::asio::ip::address()>;

    // Only the unit's own names.
    host_policy() = default;
    // Host names the unit also answers to (host part only, any case, an IPv6 address in
    // brackets), and whole origins of other sites ("http://host:port") that may call it.
    host_policy(std::vector<std::string> hosts, std::vector<std::string> origins);

    // The host part of a Host header ("host[:port]", any port) names the unit: 127.0.0.1,
    // localhost, [::1], `reached` (the address the client connected to, so every address the
    // service listens on) or a listed host. False for text that is no "host[:port]".
    bool host_allowed(std::string_view host, const reached_address& reached) const;
    bool host_allowed(std::string_view host, const boost::asio::ip::address& reached) const;
    // An origin of the unit itself ("http" or "https" and a host that host_allowed takes) or a
    // listed one; "null" and every other origin are foreign. With `host` (the request's Host
    // header) the unit's origin must also name its port, so that only the service's own pages
    // pass; without, any port of the unit does (a page of the HTTP service opening the monitor's
    // WebSocket).
    bool origin_allowed(std::string_view origin, const reached_address& reached,
                        std::string_view host = {}) const;
    bool origin_allowed(std::string_view origin, const boost::asio::ip::address& reached,
                        std::string_view host = {}) const;
    // One of the listed origins of other sites.
    bool origin_listed(std::string_view origin) const;

    // The entries of a setting's list, separated by blanks or commas.
    static std::vector<std::string> split_list(std::string_view text);

private:
    bool names_unit(std::string_view name, const reached_address& reached) const;

    std::vector<std::string> hosts_;
    std::vector<std::string> origins_;
};

} // namespace QTX::io
