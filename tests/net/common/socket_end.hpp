#pragma once

// How a server ended a client's connection, seen from both sides: what the client's reads end
// with, and what the server's sockets still hold for the client.

#include "net/wire/sock_diag.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <vector>

namespace QTX::test {

// Reads until the connection ends; the error it ended with (none when it did not end within
// `limit`).
inline boost::system::error_code end_of(boost::asio::ip::tcp::socket& client,
                                        std::chrono::milliseconds limit) {
    std::vector<char> sink(64 << 10);
    const auto until = std::chrono::steady_clock::now() + limit;
    client.non_blocking(true);
    boost::system::error_code end;
    while (!end || end == boost::asio::error::would_block) {
        if (std::chrono::steady_clock::now() >= until) {
            return {};
        }
        if (end) {
            pollfd readable{client.native_handle(), POLLIN, 0};
            ::poll(&readable, 1, 100);
        }
        end = {};
        client.read_some(boost::asio::buffer(sink), end);
    }
    return end;
}

// The bytes the sockets of the server's port hold unsent to the client at `client` (an orphan of
// a closed connection keeps them for as long as the client does not read).
inline std::size_t held_for(unsigned short port, const boost::asio::ip::tcp::endpoint& client) {
    QTX::io::tcp_socket_looks looks;
    std::vector<QTX::io::tcp_socket_entry> sockets;
    EXPECT_TRUE(looks.of_port(false, port, QTX::io::port_end::own, false, sockets));
    std::size_t held = 0;
    for (const auto& socket : sockets) {
        if (socket.other == client) {
            held += socket.unsent;
        }
    }
    return held;
}

} // namespace QTX::test
