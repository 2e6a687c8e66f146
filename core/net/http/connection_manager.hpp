#pragma once

#include "net/http/connection.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace QTX::http::server {

// Holds every open connection so the server can close them all when it stops, knows which of
// them may give way to a new client (those still sending their head and those that, their reply
// sent, only wait for their client to close), oldest first, and ends those whose deadline has
// passed when the server's sweep asks: one timer for them all, where a timer per connection costs
// two timer system calls and a cancelled wait per request.
class connection_manager {
public:
    connection_manager() = default;
    connection_manager(const connection_manager&) = delete;
    connection_manager& operator=(const connection_manager&) = delete;

    void start(connection_ptr c);
    // Holds the connection like `start` but only sends it the stock reply of `status`.
    void refuse(connection_ptr c, reply::status_type status);
    void stop(connection_ptr c);
    void stop_all();

    // The connection gives way from now on (its reply is sent; it waits for its client to close).
    void give_way(const connection_ptr& c);
    // The connection has sent part of its head but not all of it.
    void began_head(connection& c);
    // The connection no longer gives way (its head is complete, or it is answered without one).
    void head_complete(connection& c);
    // Closes the connection that has been giving way the longest, one that sent part of its head
    // or is done before one that has sent nothing yet; false when none gives way.
    bool close_oldest_yielding();

    // Ends every connection whose deadline has passed.
    void sweep();

    std::size_t size() const { return connections_.size(); }

    // How late a deadline may be noticed: a fraction of the shortest limit, so that short limits
    // keep their meaning and long ones wake the thread seldom.
    static std::chrono::milliseconds sweep_period(const connection_limits& limits);

private:
    std::set<connection_ptr> connections_;
    // Those that give way, in the order they began to. A client whose request is still on its
    // way has sent nothing: while heads that stall hold the server, the newest of those would
    // otherwise be closed before its first byte came.
    std::map<std::uint64_t, connection_ptr> yielding_;
    std::map<std::uint64_t, connection_ptr> silent_;
    std::uint64_t next_yield_key_ = 1;
    // The connections a sweep ends, kept between sweeps so that a sweep does not allocate.
    std::vector<connection_ptr> expired_;
};

} // namespace QTX::http::server
