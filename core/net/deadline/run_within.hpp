#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace QTX::io {

// Runs a blocking call that has no time-out of its own (the system's name resolver, which may
// wait on an unreachable name server for a long time) on a thread of its own, and waits for it
// only until the deadline, or until keep_waiting answers false (asked every check_interval).
// A call still running then finishes unseen: its thread owns everything it touches, so nothing
// of the caller is left behind for it. An empty result means the call did not finish in time,
// could not be started, or threw.
template <typename Fn, typename T = std::invoke_result_t<Fn>>
std::optional<T>
run_within(Fn fn, std::chrono::steady_clock::time_point deadline,
           const std::function<bool()>& keep_waiting = {},
           std::chrono::milliseconds check_interval = std::chrono::milliseconds{100}) {
    struct shared_state {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<T> result;
    };
    auto state = std::make_shared<shared_state>();
    try {
        std::thread([state, fn = std::move(fn)]() mutable {
            std::optional<T> value;
            try {
                value.emplace(fn());
            } catch (...) {
            }
            std::lock_guard lock(state->mutex);
            state->result = std::move(value);
            state->finished = true;
            state->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }

    std::unique_lock lock(state->mutex);
    while (!state->finished) {
        if (keep_waiting && !keep_waiting()) {
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        state->done.wait_until(lock, std::min(deadline, now + check_interval));
    }
    return std::move(state->result);
}

} // namespace QTX::io
