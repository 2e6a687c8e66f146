/*
 * A flag that threads can wait on: it is either unset or holds a value, and setting it wakes the
 * waiters.
 */
#include "sources/reader/blocking_bool.hpp"

namespace QTX::utility {

blocking_bool::blocking_bool() : state_(std::make_shared<state>()) {}

blocking_bool::blocking_bool(duration timeout) : blocking_bool() {
    state_->timeout = timeout;
}

void blocking_bool::set(bool value) {
    {
        std::lock_guard lock(state_->mutex);
        state_->value = value;
        state_->set = true;
    }
    state_->changed.notify_all();
}

void blocking_bool::clear() {
    std::lock_guard lock(state_->mutex);
    // The old value stays stored, but holds answers false for both values until the next set.
    state_->set = false;
}

bool blocking_bool::is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
}

bool blocking_bool::holds(bool value) const {
    std::lock_guard lock(state_->mutex);
    return state_->set && state_->value == value;
}

bool blocking_bool::block_until(bool value) const {
    duration timeout;
    {
        std::lock_guard lock(state_->mutex);
        timeout = state_->timeout;
    }
    return block_until(value, timeout);
}

// Waits for the flag to be set, not for the wanted value, so set(false) ends block_until(true)
// with false. A zero or negative timeout waits without limit.
bool blocking_bool::block_until(bool value, duration timeout) const {
    std::unique_lock lock(state_->mutex);
    const auto is_set = [this] { return state_->set; };
    if (timeout <= duration::zero()) {
        state_->changed.wait(lock, is_set);
    } else if (!state_->changed.wait_for(lock, timeout, is_set)) {
        return false;
    }
    return state_->value == value;
}

} // namespace QTX::utility
