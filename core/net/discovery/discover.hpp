#pragma once

#include "foundation/scoped_thread.hpp"
#include "net/wire/ip.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace QTX::zeroconf {

struct dns_sd_calls;

// How long the browser waits for each answer about one instance before it moves on, so a peer
// that announces itself and then never answers cannot hold discovery up.
struct discover_limits {
    // No host name by then: the instance is skipped.
    std::chrono::milliseconds resolve{std::chrono::seconds{5}};
    // No address record by then: the system's resolver is asked instead.
    std::chrono::milliseconds query{std::chrono::seconds{3}};
    // The system's resolver gets this long; after it the instance goes out without an address.
    std::chrono::milliseconds name{std::chrono::seconds{3}};
};

// Browses DNS-SD for one service type on a thread of its own and hands every instance that
// appears (resolved to host name, port and IPv4 address) and every one that goes away to the
// callback, on that thread. Browsing starts at construction and ends at destruction, within
// about a second; a failure of the browse itself ends it early, silently.
class discover {
public:
    using callback_type = std::function<void(ip::service_info)>;

    discover(const std::string& service_type, callback_type callback);
    // The same over the given client calls and answer limits.
    discover(const std::string& service_type, callback_type callback, const dns_sd_calls& calls,
             discover_limits limits);
    ~discover();

    discover(const discover&) = delete;
    discover& operator=(const discover&) = delete;

    class impl;

private:
    std::shared_ptr<impl> impl_;
    utility::scoped_thread thread_;
};

} // namespace QTX::zeroconf
