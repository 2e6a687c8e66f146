#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <sys/types.h>

// The kernel's socket diagnostics about one TCP socket of this machine, found exactly by its two
// ends: one netlink round trip, whatever the number of sockets.
namespace QTX::io {

struct tcp_socket_facts {
    uid_t uid = 0;
    // None when no process holds the socket any more.
    unsigned long inode = 0;
    // Bytes the socket received that its program has not read yet.
    std::uint32_t unread = 0;
    // Bytes the socket received in all (read or not); none when the kernel did not say.
    std::optional<std::uint64_t> received;
};

// The socket whose own end is `own` and whose other end is `other`. None when the kernel knows no
// such socket (it is gone, or on another machine) or the diagnostics cannot be had. The transfer
// counts are asked for only when `counts` is set.
std::optional<tcp_socket_facts> find_tcp_socket(const boost::asio::ip::tcp::endpoint& own,
                                                const boost::asio::ip::tcp::endpoint& other,
                                                bool counts);

// An IPv4 address reached through an IPv6 socket shows as a mapped address; its socket is an IPv4
// one, and the kernel files it under IPv4.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);
// The address's bytes as the kernel's tables hold them (an IPv4 one in the first word).
void copy_address(const boost::asio::ip::address& a, std::uint32_t (&out)[4]);

} // namespace QTX::io
