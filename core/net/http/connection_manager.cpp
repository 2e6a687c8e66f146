#include "net/http/connection_manager.hpp"

namespace QTX::http::server {

void connection_manager::start(connection_ptr c) {
    connections_.insert(c);
    c->start();
}

void connection_manager::refuse(connection_ptr c, reply::status_type status) {
    connections_.insert(c);
    c->refuse(status);
}

void connection_manager::stop(connection_ptr c) {
    connections_.erase(c);
    c->stop();
}

void connection_manager::stop_all() {
    // One socket that fails to close must not keep the others open.
    for (const connection_ptr& c : connections_) {
        try {
            c->stop();
        } catch (...) {
        }
    }
    connections_.clear();
}

} // namespace QTX::http::server
