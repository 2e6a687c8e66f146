#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <sys/types.h>

// Who is at the other end of a TCP connection. Binding to loopback keeps other machines out, not
// the other users of this one: a service that runs their requests as its own user needs the user
// behind the peer's socket, which the kernel knows for every socket of the machine.
namespace QTX::io {

// The owner (uid) of the socket of this machine whose own end is `peer` and whose other end is
// `ours`: the kernel's socket diagnostics, one netlink round trip, or /proc/net/tcp and
// /proc/net/tcp6 where netlink is not to be had. None when neither knows such a socket (it is gone,
// or it is on another machine).
std::optional<uid_t> socket_owner(const boost::asio::ip::tcp::endpoint& peer,
                                  const boost::asio::ip::tcp::endpoint& ours);
// Each way alone, so both can be tested on a machine that has both.
std::optional<uid_t> socket_owner_by_diag(const boost::asio::ip::tcp::endpoint& peer,
                                          const boost::asio::ip::tcp::endpoint& ours);
std::optional<uid_t> socket_owner_by_proc(const boost::asio::ip::tcp::endpoint& peer,
                                          const boost::asio::ip::tcp::endpoint& ours);

// A connection that comes from this machine: from a loopback address, to a loopback address
// (which only this machine reaches, from whichever of its addresses), or from the very address it
// reached (the kernel's choice when a program connects to one of the machine's own addresses).
bool from_this_machine(const boost::asio::ip::address& peer, const boost::asio::ip::address& ours);

struct peer_identity {
    bool local = false;
    // The owner of the peer's socket, looked up for a local peer only; none when unknown.
    std::optional<uid_t> uid;
};

// The identity of the peer of a connected TCP socket: local when it comes from this machine by
// its address (any of the machine's own) or when the kernel knows its socket; only a peer from an
// address that is not this machine's is another machine. A socket whose ends cannot be read
// counts as local with an unknown owner, so whoever judges it refuses it.
peer_identity identify_peer(int descriptor);
// Asked only of a request that needs it: the lookup costs a netlink round trip.
using peer_lookup = std::function<peer_identity()>;

} // namespace QTX::io
