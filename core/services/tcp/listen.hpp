#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace QTX::veltra::detail {

// The endpoint a service listens on: every IPv4 address for an empty text, else the address the
// text spells (IPv4 or IPv6). Throws boost::system::system_error for a text that is no address.
boost::asio::ip::tcp::endpoint listen_endpoint(const std::string& address, unsigned short port);

// Opens the acceptor for the endpoint, sets reuse-address (and no-delay when asked), binds and
// listens. Throws on any failure, leaving the acceptor closed.
void open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                   const boost::asio::ip::tcp::endpoint& endpoint, bool no_delay);

} // namespace QTX::veltra::detail
