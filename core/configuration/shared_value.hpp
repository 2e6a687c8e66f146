#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <utility>

namespace QTX::utility {

// A slot holding one value behind its own mutex. Copies of the holder share the slot, so a value
// stored through one copy is what every other copy reads next. The mutex guards only the copy out
// and the assignment in; it is never held while another lock is taken.
template <typename T> class basic_shared_value {
public:
    struct state {
        explicit state(T v) : value(std::move(v)) {}
        T value;
        std::mutex mutex;
    };

    basic_shared_value() requires std::default_initializable<T>
        : slot_(std::make_shared<state>(T{})) {}
    explicit basic_shared_value(T value) : slot_(std::make_shared<state>(std::move(value))) {}

    T get() const {
        std::lock_guard lock(slot_->mutex);
        return slot_->value;
    }

    void set(T value) {
        std::lock_guard lock(slot_->mutex);
        slot_->value = std::move(value);
    }

    // Read-modify-write under the slot's mutex, so a change made meanwhile through another holder
    // is never lost: fn(T&) changes the stored value in place. fn must not take another lock.
    template <typename F> void update(F&& fn) {
        std::lock_guard lock(slot_->mutex);
        fn(slot_->value);
    }

    // Reads the stored value in place, without copying it: the result of fn(const T&). fn must
    // not take another lock.
    template <typename F> decltype(auto) read(F&& fn) const {
        std::lock_guard lock(slot_->mutex);
        return fn(std::as_const(slot_->value));
    }

    // True when both holders share one slot.
    bool shares(const basic_shared_value& other) const noexcept { return slot_ == other.slot_; }

private:
    std::shared_ptr<state> slot_;
};

// A shared slot whose every write passes through the validator first, so the stored value is
// always one the validator produced. Validation runs before the lock is taken. The unvalidated
// slot it is built on is out of reach: no reference to it and no sliced copy can be made from
// outside, so nothing can store a value past the validator.
template <typename T, typename V>
class basic_validated_shared_value : protected basic_shared_value<T> {
public:
    basic_validated_shared_value() requires std::default_initializable<T>
        : basic_shared_value<T>(V{}(T{})) {}
    explicit basic_validated_shared_value(T value, V validator = V{})
        : basic_shared_value<T>(validator(std::move(value))), validator_(std::move(validator)) {}

    using basic_shared_value<T>::get;
    using basic_shared_value<T>::read;

    void set(T value) { basic_shared_value<T>::set(validator_(std::move(value))); }

    // Read-modify-write under the slot's mutex: fn(T&) changes a copy of the stored value, which
    // is validated and stored before the mutex is released, so no change made meanwhile through
    // another holder is lost and nothing unvalidated is ever stored.
    template <typename F> void update(F&& fn) {
        basic_shared_value<T>::update([&](T& stored) {
            T changed = stored;
            fn(changed);
            stored = validator_(std::move(changed));
        });
    }

    // True when both holders share one slot.
    bool shares(const basic_validated_shared_value& other) const noexcept {
        return basic_shared_value<T>::shares(other);
    }

private:
    V validator_;
};

} // namespace QTX::utility
