#include "net/wire/own_address.hpp"

#include "net/wire/sock_diag.hpp"

#include <array>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

// Appends a route attribute to the request; false when it does not fit.
template <typename Request>
bool add_attribute(Request& request, unsigned short type, const void* data, std::size_t size) {
    const std::size_t at = NLMSG_ALIGN(request.header.nlmsg_len);
    if (at + RTA_LENGTH(size) > sizeof request) {
        return false;
    }
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    auto* bytes = reinterpret_cast<char*>(&request);
    std::memcpy(bytes + at, &attribute, sizeof attribute);
    std::memcpy(bytes + at + RTA_LENGTH(0), data, size);
    request.header.nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(attribute.rta_len));
    return true;
}

// The kernel's own answer, on the netlink socket given, to where it sends what goes to the
// address: true when it keeps it (a local route, or an IPv6 router's anycast address), false when
// it routes it elsewhere or nowhere; none when it could not be asked.
std::optional<bool> ask_route(int link, const boost::asio::ip::address& wanted) {
    const timeval bound{1, 0};
    ::setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    struct {
        nlmsghdr header;
        rtmsg route;
        std::array<char, 64> attributes;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    bool added = false;
    if (wanted.is_v4()) {
        const auto bytes = wanted.to_v4().to_bytes();
        request.route.rtm_family = AF_INET;
        request.route.rtm_dst_len = 32;
        added = add_attribute(request, RTA_DST, bytes.data(), bytes.size());
    } else {
        const auto v6 = wanted.to_v6();
        const auto bytes = v6.to_bytes();
        // A link-local address is asked of the link the peer came by.
        const auto link_index = static_cast<int>(v6.scope_id());
        request.route.rtm_family = AF_INET6;
        request.route.rtm_dst_len = 128;
        added =
            add_attribute(request, RTA_DST, bytes.data(), bytes.size()) &&
            (link_index == 0 || add_attribute(request, RTA_OIF, &link_index, sizeof link_index));
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (!added ||
        ::sendto(link, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(request.header.nlmsg_len)) {
        return std::nullopt;
    }
    std::array<char, 4096> reply;
    const ssize_t received = ::recv(link, reply.data(), reply.size(), 0);
    nlmsghdr header;
    if (received < static_cast<ssize_t>(sizeof header)) {
        return std::nullopt;
    }
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_type == NLMSG_ERROR) {
        // No route to it at all: certainly not kept here.
        return false;
    }
    rtmsg found;
    if (header.nlmsg_type != RTM_NEWROUTE || header.nlmsg_len < NLMSG_LENGTH(sizeof found) ||
        static_cast<std::size_t>(received) < NLMSG_LENGTH(sizeof found)) {
        return std::nullopt;
    }
    std::memcpy(&found, reply.data() + NLMSG_LENGTH(0), sizeof found);
    return found.rtm_type == RTN_LOCAL || found.rtm_type == RTN_ANYCAST;
}

// Whether the kernel keeps what is sent to the address; none when it could not be asked.
std::optional<bool> routed_here(const boost::asio::ip::address& wanted) {
    const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (link < 0) {
        return std::nullopt;
    }
    const auto answer = ask_route(link, wanted);
    ::close(link);
    return answer;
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
    // No interface holds it, yet the kernel may keep it all the same: a range routed to this
    // machine as a whole, or a router's anycast address, which any local program may send from.
    return routed_here(wanted).value_or(true);
}

} // namespace QTX::io
