#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

// The kernel's socket diagnostics about TCP sockets of this machine: one found exactly by its two
// ends (one netlink round trip, whatever the number of sockets), or all those of a port at once.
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

// One socket of a port's look: its ends as the kernel files it, its state (TCP_ESTABLISHED, ...)
// and the bytes it holds unsent or unacknowledged.
struct tcp_socket_entry {
    boost::asio::ip::tcp::endpoint own;
    boost::asio::ip::tcp::endpoint other;
    std::uint8_t state = 0;
    std::uint32_t unsent = 0;
    tcp_socket_facts facts;
};

// Which end of the sockets a port's look matches: their own port (a service's accepted sockets)
// or their other end's (the sockets of this machine's clients of a service on that port).
enum class port_end { own, other };

// A netlink socket of the diagnostics kept open for many looks, so a look costs its round trip
// only. Not shared between threads: each service loop keeps its own.
class tcp_socket_looks {
public:
    tcp_socket_looks() = default;
    tcp_socket_looks(const tcp_socket_looks&) = delete;
    tcp_socket_looks& operator=(const tcp_socket_looks&) = delete;
    ~tcp_socket_looks();

    // As find_tcp_socket.
    std::optional<tcp_socket_facts> find(const boost::asio::ip::tcp::endpoint& own,
                                         const boost::asio::ip::tcp::endpoint& other, bool counts);
    // Appends every TCP socket of the family (IPv6 when `v6`) whose `end` port is `port`: one
    // request the kernel filters by the port. False when the diagnostics cannot be had.
    bool of_port(bool v6, unsigned short port, port_end end, bool counts,
                 std::vector<tcp_socket_entry>& out);
    // The last look had the kernel's answer, whether it found the socket or not. False when the
    // diagnostics could not be had (no descriptor for the netlink socket, or it failed).
    bool answered() const { return fd_ >= 0; }

private:
    bool open();
    bool send(const void* request, std::size_t size);
    // Reads the reply to the last request, handing each socket's message to `take` as its
    // diagnostics message and the attributes that follow; false when it failed or broke off.
    template <typename Take> bool read_reply(Take&& take);
    void close();

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
    std::vector<char> reply_;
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
