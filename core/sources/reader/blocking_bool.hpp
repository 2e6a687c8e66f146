#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace QTX::utility {

// A boolean that can be waited for: a waiter blocks until the flag has been given a value (set)
// since it was made or last cleared, then reads that value. Copies share one state.
class blocking_bool {
public:
    using duration = std::chrono::nanoseconds;

    struct state {
        bool value = false;
        bool set = false;
        std::mutex mutex;
        std::condition_variable changed;
        // The bound of a wait that names none; zero: no bound.
        duration timeout{0};
    };

    blocking_bool();
    explicit blocking_bool(duration timeout);

    // Stores the value, marks the flag set and wakes every waiter.
    void set(bool value);
    // Marks the flag not set; the value is kept.
    void clear();
    // Without waiting: whether a value has been given, and that value.
    bool is_set() const;
    // Set and holding `value`.
    bool holds(bool value) const;

    // Waits until the flag is set or the bound passes; true when it is set and holds `value`. A
    // flag already set with the other value answers false at once: this does not wait for the
    // value to change.
    bool block_until(bool value) const;
    // The same with its own bound (zero: none) in place of the state's.
    bool block_until(bool value, duration timeout) const;

private:
    std::shared_ptr<state> state_;
};

} // namespace QTX::utility
