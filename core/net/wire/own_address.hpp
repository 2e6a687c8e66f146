#pragma once

#include <boost/asio/ip/address.hpp>

namespace QTX::io {

// Whether the address is one of this machine's own, in this process's network: a loopback one,
// one that some interface holds now, or one the kernel's routes keep on this machine (a range
// routed here as a whole, an IPv6 router's anycast address), which a program of this machine may
// connect from too. A peer that comes from such an address is a program of this machine, whatever
// became of its socket. When neither the interfaces nor the routes can be read, every address
// counts as this machine's: whoever judges a peer of this machine without an owner refuses it.
bool is_own_address(const boost::asio::ip::address& address);

} // namespace QTX::io
