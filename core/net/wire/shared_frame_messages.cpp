/*
 * Hands out encoded messages by layout within one frame and recycles their buffers across frames.
 * On a null from find, a caller takes a buffer, encodes into it and offers it through keep, until
 * next_frame withdraws the offers.
 */
#include "net/wire/shared_frame_messages.hpp"

namespace QTX::io::detail {

void shared_frame_messages::next_frame() {
    // Dropping these references lets buffer() see a use count of one again; the entries stay for
    // reuse.
    for (std::size_t i = 0; i < used_; ++i) {
        entries_[i].message.reset();
    }
    used_ = 0;
    ++frame_;
}

shared_frame_messages::message_ptr
shared_frame_messages::find(const std::vector<unsigned long>& index, bool all, std::size_t size,
                            const std::vector<std::uint64_t>& nodes) const {
    for (std::size_t i = 0; i < used_; ++i) {
        const auto& e = entries_[i];
        if (e.size == size && e.all == all && e.index == index && e.nodes == nodes) {
            return e.message;
        }
    }
    return nullptr;
}

void shared_frame_messages::keep(const std::vector<unsigned long>& index, bool all,
                                 std::size_t size, message_ptr message,
                                 const std::vector<std::uint64_t>& nodes) {
    if (used_ == entries_.size()) {
        entries_.emplace_back();
    }
    auto& e = entries_[used_++];
    // Assigning keeps the entry's storage from earlier frames.
    e.index = index;
    e.all = all;
    e.size = size;
    e.nodes = nodes;
    e.message = std::move(message);
}

shared_frame_messages::message_ptr shared_frame_messages::buffer() {
    // A buffer held by this list alone is in no queue and offered for no frame.
    for (std::size_t n = 0; n < kept_.size(); ++n) {
        // Searches from just past the last buffer handed out: with 4 kept and next_kept_ at 3, the
        // order is 3, 0, 1, 2.
        const auto i = (next_kept_ + n) % kept_.size();
        if (kept_[i].use_count() == 1) {
            next_kept_ = (i + 1) % kept_.size();
            // A reused buffer still has its old size and bytes.
            return kept_[i];
        }
    }
    auto fresh = std::make_shared<std::vector<char>>();
    if (kept_.size() < kMaxKept) {
        kept_.push_back(fresh);
    }
    return fresh;
}

} // namespace QTX::io::detail
