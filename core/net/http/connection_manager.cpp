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
    c->start();
}

void connection_manager::refuse(connection_ptr c, reply::status_type status) {
    connections_.insert(c);
    ++refused_;
    c->refuse(status);
}

void connection_manager::stop(connection_ptr c) {
    if (connections_.erase(c) != 0 && c->refused()) {
        --refused_;
    }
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
    refused_ = 0;
}

bool connection_manager::close_one_behind() {
    const auto now = connection::clock::now();
    const connection_ptr* least = nullptr;
    const connection_ptr* least_silent = nullptr;
    // A refused client that is behind makes room only for the next refusal: one let in that is
    // behind goes first, so the newcomer takes its place rather than being refused too.
    const connection_ptr* least_refused = nullptr;
    bool heads = false;
    const auto earlier = [](const connection_ptr* than, const connection_ptr& c) {
        return than == nullptr || c->last_progress() < (*than)->last_progress();
    };
    for (const connection_ptr& c : connections_) {
        if (!c->behind(now)) {
            continue;
        }
        if (c->refused()) {
            least_refused = earlier(least_refused, c) ? &c : least_refused;
            continue;
        }
        if (c->silent()) {
            least_silent = earlier(least_silent, c) ? &c : least_silent;
            continue;
        }
        heads = heads || c->in_head();
        least = earlier(least, c) ? &c : least;
    }
    if (!heads && least_silent != nullptr && earlier(least, *least_silent)) {
        least = least_silent;
    }
    if (least == nullptr) {
        least = least_refused;
    }
    if (least == nullptr) {
        return false;
    }
    const connection_ptr victim = *least;
    victim->reset_on_close();
    try {
        stop(victim);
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
