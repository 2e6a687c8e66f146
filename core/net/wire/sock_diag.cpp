#include "net/wire/sock_diag.hpp"

#include <array>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace QTX::io {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Where the kernel's TCP information holds the bytes received in all. The C library's structure
// stops short of it (before the pacing rates and the bytes acknowledged); the kernel's only ever
// grows at its end, so the place is fixed.
constexpr std::size_t kReceivedAt = offsetof(tcp_info, tcpi_total_retrans) + 4 + 3 * 8;
static_assert(kReceivedAt == 128);

// The bytes received in all, from the TCP information that follows the message when it was asked
// for. A kernel whose information is too short to hold them says nothing.
std::optional<std::uint64_t> received_bytes(const char* attributes, std::size_t size) {
    for (std::size_t at = 0; at + sizeof(rtattr) <= size;) {
        rtattr attribute;
        std::memcpy(&attribute, attributes + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > size) {
            return std::nullopt;
        }
        if (attribute.rta_type == INET_DIAG_INFO &&
            attribute.rta_len >= RTA_LENGTH(kReceivedAt + sizeof(std::uint64_t))) {
            std::uint64_t received = 0;
            std::memcpy(&received, attributes + at + RTA_LENGTH(kReceivedAt), sizeof received);
            return received;
        }
        at += RTA_ALIGN(attribute.rta_len);
    }
    return std::nullopt;
}

} // namespace

void copy_address(const address& a, std::uint32_t (&out)[4]) {
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = a.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

address unmapped(const address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

std::optional<tcp_socket_facts> find_tcp_socket(const tcp::endpoint& own,
                                                const tcp::endpoint& other, bool counts) {
    const address own_address = unmapped(own.address());
    const address other_address = unmapped(other.address());
    if (own_address.is_v4() != other_address.is_v4()) {
        return std::nullopt;
    }
    const descriptor link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (link.get() < 0) {
        return std::nullopt;
    }
    // The kernel answers while the request is sent; the bound only guards against one that
    // does not.
    const timeval bound{1, 0};
    ::setsockopt(link.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    auto& request = message.request;
    request.sdiag_family = own_address.is_v4() ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.idiag_ext = counts ? 1u << (INET_DIAG_INFO - 1) : 0u;
    request.id.idiag_sport = htons(own.port());
    request.id.idiag_dport = htons(other.port());
    copy_address(own_address, request.id.idiag_src);
    copy_address(other_address, request.id.idiag_dst);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    std::array<char, 4096> reply;
    const ssize_t received = ::recv(link.get(), reply.data(), reply.size(), 0);
    if (received <= 0) {
        return std::nullopt;
    }
    // Read by copies: the reply's bytes need not be aligned for its structures.
    const auto size = static_cast<std::size_t>(received);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
        nlmsghdr header;
        std::memcpy(&header, reply.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > size ||
            header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            // An error (no such socket, no diagnostics for TCP), the end, or a broken reply.
            return std::nullopt;
        }
        inet_diag_msg found;
        std::memcpy(&found, reply.data() + at + NLMSG_LENGTH(0), sizeof found);
        if (found.id.idiag_sport == request.id.idiag_sport &&
            found.id.idiag_dport == request.id.idiag_dport) {
            tcp_socket_facts facts;
            facts.uid = static_cast<uid_t>(found.idiag_uid);
            facts.inode = found.idiag_inode;
            facts.unread = found.idiag_rqueue;
            const auto attributes = NLMSG_LENGTH(0) + NLMSG_ALIGN(sizeof found);
            if (counts && header.nlmsg_len > attributes) {
                facts.received =
                    received_bytes(reply.data() + at + attributes, header.nlmsg_len - attributes);
            }
            return facts;
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return std::nullopt;
}

} // namespace QTX::io
