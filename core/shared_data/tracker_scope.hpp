#pragma once

namespace QTX::veltra::detail {

// Marks the calling thread as running tracker code under a hub's frame lock, so that the hub
// can refuse a tracker that calls back into it instead of deadlocking on its own lock.
class tracker_scope {
public:
    explicit tracker_scope(const void* hub) : previous_(current) { current = hub; }
    ~tracker_scope() { current = previous_; }
    tracker_scope(const tracker_scope&) = delete;
    tracker_scope& operator=(const tracker_scope&) = delete;

    static bool inside(const void* hub) { return hub != nullptr && current == hub; }

private:
    static thread_local const void* current;
    const void* previous_;
};

} // namespace QTX::veltra::detail
