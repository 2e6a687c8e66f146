/*
 * Gathers the records a browser delivers on another thread, so a test can wait for them on its
 * own. The callback appends under the mutex and signals, and the waits look at the list again
 * after each signal.
 */
#pragma once

#include "net/discovery/discover.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace QTX::zeroconf::test {

// What a browser handed to its callback, with bounded waits for it.
class collected_services {
public:
    discover::callback_type callback() {
        // The function holds a bare pointer to this collector, which must therefore outlive the
        // browser calling it.
        return [this](ip::service_info info) {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(info));
            changed_.notify_all();
        };
    }

    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
        return wait_until_seen([count](const auto& seen) { return seen.size() >= count; }, limit);
    }

    bool wait_until_seen(const std::function<bool(const std::vector<ip::service_info>&)>& ready,
                         std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The condition runs with the mutex held, so calling all() from it would deadlock.
        return changed_.wait_for(lock, limit, [&] { return ready(seen_); });
    }

    std::vector<ip::service_info> all() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ip::service_info> seen_;
};

} // namespace QTX::zeroconf::test
