#include "net/wire/own_address.hpp"

#include "net/wire/sock_diag.hpp"

#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

namespace QTX::io {

namespace {

// The interface address's bytes equal the wanted one's; a link-local address is compared without
// its scope, so the same address on another link counts as ours too.
bool holds(const sockaddr* held, const boost::asio::ip::address& wanted) {
    if (held == nullptr) {
        return false;
    }
    if (held->sa_family == AF_INET && wanted.is_v4()) {
        const auto bytes = wanted.to_v4().to_bytes();
        const auto* in = reinterpret_cast<const sockaddr_in*>(held);
        return std::memcmp(&in->sin_addr, bytes.data(), bytes.size()) == 0;
    }
    if (held->sa_family == AF_INET6 && wanted.is_v6()) {
        const auto bytes = wanted.to_v6().to_bytes();
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(held);
        return std::memcmp(&in6->sin6_addr, bytes.data(), bytes.size()) == 0;
    }
    return false;
}

} // namespace

bool is_own_address(const boost::asio::ip::address& address) {
    const auto wanted = unmapped(address);
    if (wanted.is_loopback()) {
        return true;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return true;
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> held(list, &::freeifaddrs);
    for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (holds(at->ifa_addr, wanted)) {
            return true;
        }
    }
    return false;
}

} // namespace QTX::io
