#pragma once

#include "net/http/connection.hpp"

#include <chrono>
#include <cstddef>
#include <set>
#include <vector>

namespace QTX::http::server {

// Holds every open connection so the server can close them all when it stops, chooses one that
// is behind to give way to a new client when the server is full, and ends those whose deadline has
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

    // Closes, of the connections that are behind, the one that made progress least recently. One
    // that has sent nothing yet is passed over while another is part-way through its head: a
    // client whose request is still on its way outlasts a flood of stalled heads. False when none
    // is behind: the newcomer is refused. A walk over every connection, made only when the server
    // is full.
    bool close_one_behind();

    // Ends every connection whose deadline has passed.
    void sweep();

    std::size_t size() const { return connections_.size(); }
    // Those started rather than refused: the ones the server's limit counts.
    std::size_t admitted() const { return connections_.size() - refused_; }

    // How late a deadline may be noticed: a fraction of the shortest limit, so that short limits
    // keep their meaning and long ones wake the thread seldom.
    static std::chrono::milliseconds sweep_period(const connection_limits& limits);

private:
    std::set<connection_ptr> connections_;
    // How many of them were refused.
    std::size_t refused_ = 0;
    // The connections a sweep ends, kept between sweeps so that a sweep does not allocate.
    std::vector<connection_ptr> expired_;
};

} // namespace QTX::http::server
