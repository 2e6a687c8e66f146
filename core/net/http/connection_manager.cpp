#include "net/http/connection_manager.hpp"

#include <algorithm>

namespace QTX::http::server {

namespace {

// The sweep wakes about this many times within the shortest limit.
constexpr int kSweepsPerLimit = 8;
constexpr std::chrono::milliseconds kShortestSweep{10};
constexpr std::chrono::milliseconds kLongestSweep{250};

} // namespace

std::chrono::milliseconds connection_manager::sweep_period(const connection_limits& limits) {
    const auto shortest =
        std::min({limits.head_timeout, limits.request_timeout, limits.reply_timeout});
    return std::clamp(shortest / kSweepsPerLimit, kShortestSweep, kLongestSweep);
}

void connection_manager::start(connection_ptr c) {
    connections_.insert(c);
    const std::uint64_t key = next_yield_key_++;
    silent_.emplace(key, c);
    c->set_yield_key(key);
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
    yielding_.clear();
    silent_.clear();
    // One socket that fails to close must not keep the others open.
    for (const connection_ptr& c : connections_) {
        try {
            c->stop();
        } catch (...) {
        }
    }
    connections_.clear();
}

void connection_manager::give_way(const connection_ptr& c) {
    if (c->yield_key() == 0) {
        const std::uint64_t key = next_yield_key_++;
        yielding_.emplace(key, c);
        c->set_yield_key(key);
    }
}

void connection_manager::began_head(connection& c) {
    const auto silent = silent_.find(c.yield_key());
    if (silent != silent_.end()) {
        yielding_.insert(silent_.extract(silent));
    }
}

void connection_manager::head_complete(connection& c) {
    if (c.yield_key() != 0) {
        yielding_.erase(c.yield_key());
        silent_.erase(c.yield_key());
        c.set_yield_key(0);
    }
}

bool connection_manager::close_oldest_yielding() {
    const auto& from = yielding_.empty() ? silent_ : yielding_;
    if (from.empty()) {
        return false;
    }
    const connection_ptr oldest = from.begin()->second;
    try {
        stop(oldest);
    } catch (...) {
        // Its socket goes with the object; the place is free all the same.
    }
    return true;
}

void connection_manager::sweep() {
    const auto now = connection::clock::now();
    for (const connection_ptr& c : connections_) {
        if (c->deadline() <= now) {
            expired_.push_back(c);
        }
    }
    // Ending a connection takes it out of the set; it is no longer walked by then.
    for (const connection_ptr& c : expired_) {
        c->deadline_passed();
    }
    expired_.clear();
}

} // namespace QTX::http::server
