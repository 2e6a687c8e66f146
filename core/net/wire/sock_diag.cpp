#include "net/wire/sock_diag.hpp"

#include "net/wire/received_count.hpp"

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

// A dump's replies come in pieces of at most 32 KiB; a piece that does not fit is lost.
constexpr std::size_t kReplySize = std::size_t{64} << 10;

constexpr std::size_t kReceivedAt = kTcpInfoReceivedAt;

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

tcp_socket_facts facts_of(const inet_diag_msg& found, const char* attributes, std::size_t size,
                          bool counts) {
    tcp_socket_facts facts;
    facts.uid = static_cast<uid_t>(found.idiag_uid);
    facts.inode = found.idiag_inode;
    facts.unread = found.idiag_rqueue;
    if (counts && size > 0) {
        facts.received = received_bytes(attributes, size);
    }
    return facts;
}

tcp::endpoint endpoint_of(std::uint8_t family, const std::uint32_t (&bytes)[4],
                          std::uint16_t network_port) {
    const auto port = ntohs(network_port);
    if (family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type v4;
        std::memcpy(v4.data(), bytes, v4.size());
        return {boost::asio::ip::address_v4(v4), port};
    }
    boost::asio::ip::address_v6::bytes_type v6;
    std::memcpy(v6.data(), bytes, v6.size());
    return {boost::asio::ip::address_v6(v6), port};
}

inet_diag_req_v2 base_request(bool v6, bool counts) {
    inet_diag_req_v2 request{};
    request.sdiag_family = v6 ? AF_INET6 : AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_ext = counts ? 1u << (INET_DIAG_INFO - 1) : 0u;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The kernel's filter of a port's look: the port at least and at most the one asked for (the
// comparisons every kernel with the diagnostics knows). Each comparison jumps to the next on a
// match and past the end, which drops the socket, on a miss.
struct port_filter {
    port_filter(unsigned short port, port_end end) {
        const auto at_least = end == port_end::own ? INET_DIAG_BC_S_GE : INET_DIAG_BC_D_GE;
        const auto at_most = end == port_end::own ? INET_DIAG_BC_S_LE : INET_DIAG_BC_D_LE;
        constexpr auto step = static_cast<unsigned char>(2 * sizeof(inet_diag_bc_op));
        attribute.nla_len = sizeof *this;
        attribute.nla_type = INET_DIAG_REQ_BYTECODE;
        first = {static_cast<unsigned char>(at_least), step, 2 * step + 4};
        first_port = {0, 0, port};
        second = {static_cast<unsigned char>(at_most), step, step + 4};
        second_port = {0, 0, port};
    }
    nlattr attribute;
    inet_diag_bc_op first;
    inet_diag_bc_op first_port;
    inet_diag_bc_op second;
    inet_diag_bc_op second_port;
};
static_assert(sizeof(port_filter) == sizeof(nlattr) + 4 * sizeof(inet_diag_bc_op));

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

tcp_socket_looks::~tcp_socket_looks() {
    close();
}

void tcp_socket_looks::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool tcp_socket_looks::open() {
    if (fd_ >= 0) {
        return true;
    }
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
        return false;
    }
    // The kernel answers while the request is sent or the reply read; the bound only guards
    // against one that does not.
    const timeval bound{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    reply_.resize(kReplySize);
    return true;
}

bool tcp_socket_looks::send(const void* request, std::size_t size) {
    if (!open()) {
        return false;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(size)) {
        close();
        return false;
    }
    return true;
}

// Replies carry their request's number: what is left of an earlier request that timed out is
// passed over. Read by copies: the reply's bytes need not be aligned for its structures.
template <typename Take> bool tcp_socket_looks::read_reply(Take&& take) {
    for (;;) {
        const ssize_t received = ::recv(fd_, reply_.data(), reply_.size(), 0);
        if (received <= 0) {
            // Nothing in time, or a reply lost for want of room: the next look starts afresh.
            close();
            return false;
        }
        const auto size = static_cast<std::size_t>(received);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            nlmsghdr header;
            std::memcpy(&header, reply_.data() + at, sizeof header);
            if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > size) {
                close();
                return false;
            }
            const auto next = at + NLMSG_ALIGN(header.nlmsg_len);
            if (header.nlmsg_seq != sequence_) {
                at = next;
                continue;
            }
            if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                // The end of a dump, an error (no such socket, no diagnostics for TCP), or a
                // broken reply.
                return header.nlmsg_type == NLMSG_DONE;
            }
            inet_diag_msg found;
            std::memcpy(&found, reply_.data() + at + NLMSG_LENGTH(0), sizeof found);
            const auto attributes = NLMSG_LENGTH(0) + NLMSG_ALIGN(sizeof found);
            take(found, reply_.data() + at + attributes,
                 header.nlmsg_len > attributes ? header.nlmsg_len - attributes : 0);
            if ((header.nlmsg_flags & NLM_F_MULTI) == 0) {
                return true;
            }
            at = next;
        }
    }
}

std::optional<tcp_socket_facts> tcp_socket_looks::find(const tcp::endpoint& own,
                                                       const tcp::endpoint& other, bool counts) {
    const address own_address = unmapped(own.address());
    const address other_address = unmapped(other.address());
    if (own_address.is_v4() != other_address.is_v4()) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    auto& request = message.request;
    request = base_request(own_address.is_v6(), counts);
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(own.port());
    request.id.idiag_dport = htons(other.port());
    copy_address(own_address, request.id.idiag_src);
    copy_address(other_address, request.id.idiag_dst);
    if (!send(&message, sizeof message)) {
        return std::nullopt;
    }
    std::optional<tcp_socket_facts> facts;
    read_reply([&](const inet_diag_msg& found, const char* attributes, std::size_t size) {
        if (found.id.idiag_sport == request.id.idiag_sport &&
            found.id.idiag_dport == request.id.idiag_dport) {
            facts = facts_of(found, attributes, size, counts);
        }
    });
    return facts;
}

bool tcp_socket_looks::of_port(bool v6, unsigned short port, port_end end, bool counts,
                               std::vector<tcp_socket_entry>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
        port_filter filter;
    } message{{}, base_request(v6, counts), port_filter(port, end)};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = ++sequence_;
    // Every state but listening and time-wait (a busy machine holds thousands of those, and
    // they hold nothing): an orphan closing counts as much as a live connection.
    message.request.idiag_states = ~((1u << TCP_LISTEN) | (1u << TCP_TIME_WAIT));
    // The port in the request is the kernel's cheap test, made before anything else of a
    // socket; the filter holds where a kernel does not make it.
    (end == port_end::own ? message.request.id.idiag_sport : message.request.id.idiag_dport) =
        htons(port);
    if (!send(&message, sizeof message)) {
        return false;
    }
    return read_reply([&](const inet_diag_msg& found, const char* attributes, std::size_t size) {
        auto& entry = out.emplace_back();
        entry.own = endpoint_of(found.idiag_family, found.id.idiag_src, found.id.idiag_sport);
        entry.other = endpoint_of(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport);
        entry.state = found.idiag_state;
        entry.unsent = found.idiag_wqueue;
        entry.facts = facts_of(found, attributes, size, counts);
    });
}

std::optional<tcp_socket_facts> find_tcp_socket(const tcp::endpoint& own,
                                                const tcp::endpoint& other, bool counts) {
    tcp_socket_looks looks;
    return looks.find(own, other, counts);
}

} // namespace QTX::io
