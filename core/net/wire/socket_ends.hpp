#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace QTX::io {

// The two ends of a connected TCP socket, as the kernel gives them: its own and its peer's.
struct socket_ends {
    boost::asio::ip::tcp::endpoint own;
    boost::asio::ip::tcp::endpoint peer;
};

// None when either cannot be read (the descriptor is no connected socket any more).
std::optional<socket_ends> ends_of(int descriptor);

} // namespace QTX::io
