#pragma once

#include "net/http/connection.hpp"

#include <cstddef>
#include <set>

namespace QTX::http::server {

// Holds every open connection so the server can close them all when it stops.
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

    std::size_t size() const { return connections_.size(); }

private:
    std::set<connection_ptr> connections_;
};

} // namespace QTX::http::server
