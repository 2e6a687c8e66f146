#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

namespace QTX::test {

// The user the tests take as "another user of the machine".
inline constexpr uid_t kNobody = 65534;

// True when this process may become another user (it runs as root).
bool can_switch_user();

// A TCP client run by another user of this machine: a child process that becomes `uid` (its group
// too, every supplementary group dropped), connects to the server, sends the bytes, and reads
// until the server closes or the bound passes; with `end_sending` it then shuts its sending side,
// so a server that waits for the next request sees the end. Only plain system calls run in the
// child.
struct foreign_user_exchange {
    bool connected = false;
    // Everything the server sent, in order.
    std::string received;
    // The server closed the connection within the bound.
    bool closed = false;
};
foreign_user_exchange exchange_as(uid_t uid, const boost::asio::ip::tcp::endpoint& server,
                                  const std::string& request, bool end_sending = false,
                                  std::chrono::milliseconds bound = std::chrono::seconds(20));
// The same from `source`, an address of this machine the child binds its socket to. A bound of
// zero closes the connection as soon as the request is sent.
foreign_user_exchange exchange_as(uid_t uid, const boost::asio::ip::address& source,
                                  const boost::asio::ip::tcp::endpoint& server,
                                  const std::string& request, bool end_sending = false,
                                  std::chrono::milliseconds bound = std::chrono::seconds(20));

// A flood of connections by another user of this machine: a child process that becomes `uid`
// and connects again and again, holding each connection until the server closes it (so the
// server can still tell whose it was), until `enough` holds once at least `at_least` were made,
// or the bound passes. `enough` is asked in this process while the child runs. The number of
// connections made.
std::size_t connect_repeatedly_as(uid_t uid, const boost::asio::ip::tcp::endpoint& server,
                                  std::size_t at_least, const std::function<bool()>& enough,
                                  std::chrono::milliseconds bound = std::chrono::seconds(20));

} // namespace QTX::test
