/*
 * Copies a frame into a recycled map and lends it out through a shared pointer whose deleter
 * returns the map to the free list.
 */
#include "services/tcp/frame_copies.hpp"

namespace QTX::veltra::detail {

std::shared_ptr<const io::frame_map> frame_copies::copy(const io::frame_map& frame) {
    std::unique_ptr<io::frame_map> held;
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            held = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!held) {
        held = std::make_unique<io::frame_map>();
    }
    // Assignment reuses the nodes the map already has.
    *held = frame;
    // The captured owner keeps this object alive until its last copy comes back.
    return {held.release(), [owner = shared_from_this()](const io::frame_map* done) {
                owner->give_back(const_cast<io::frame_map*>(done));
            }};
}

void frame_copies::give_back(io::frame_map* frame) {
    // Declared before the lock, so a surplus map is freed after the mutex is released.
    std::unique_ptr<io::frame_map> held(frame);
    std::lock_guard lock(mutex_);
    if (free_.size() < kMaxKept) {
        free_.push_back(std::move(held));
    }
}

} // namespace QTX::veltra::detail
