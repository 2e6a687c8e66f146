#include "net/http/connection_manager.hpp"

namespace QTX::http::server {

void connection_manager::start(connection_ptr c) {
    connections_.insert(c);
    const std::uint64_t key = next_head_key_++;
    c->set_head_key(key);
    heads_.emplace(key, c);
    c->start();
}

void connection_manager::refuse(connection_ptr c, reply::status_type status) {
    connections_.insert(c);
    c->refuse(status);
}

void connection_manager::stop(connection_ptr c) {
    head_complete(*c);
    connections_.erase(c);
    c->stop();
}

void connection_manager::stop_all() {
    heads_.clear();
    // One socket that fails to close must not keep the others open.
    for (const connection_ptr& c : connections_) {
        try {
            c->stop();
        } catch (...) {
        }
    }
    connections_.clear();
}

void connection_manager::head_complete(connection& c) {
    if (c.head_key() != 0) {
        heads_.erase(c.head_key());
        c.set_head_key(0);
    }
}

bool connection_manager::close_oldest_head() {
    if (heads_.empty()) {
        return false;
    }
    const connection_ptr oldest = heads_.begin()->second;
    try {
        stop(oldest);
    } catch (...) {
        // Its socket goes with the object; the place is free all the same.
    }
    return true;
}

} // namespace QTX::http::server
