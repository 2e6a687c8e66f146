/*
 * Maps a gapless run of frame numbers onto the inner reader's frames by reading forward and
 * discarding the listed ones. Frames must be asked for in order: index 0 restarts the run, the
 * next expected index continues it, and any other index fails without a read. A failed read moves
 * no counter past the failing frame, so the same index can be asked for again.
 */
#include "takes/export/skipping_reader.hpp"

namespace QTX::veltra::take {

skipping_reader::skipping_reader(std::unique_ptr<reader_base> inner,
                                 std::vector<std::uint64_t> left_out)
    : forwarding_reader(std::move(inner)), left_out_(std::move(left_out)) {
    const std::uint64_t total = inner_->num_sample();
    count_ = total > left_out_.size() ? total - left_out_.size() : 0;
}

bool skipping_reader::make_data_map(frame_map& frame) {
    const bool made = inner_->make_data_map(frame);
    scratch_ = frame;
    return made;
}

bool skipping_reader::read_frame(unsigned long index, frame_map& frame) {
    if (index == 0) {
        next_ = 0;
        inner_next_ = 0;
        passed_ = 0;
    } else if (index != next_) {
        return false;
    }
    // With frame 1 left out of 0 to 2, index 1 reads inner frame 1 into scratch_ and then inner
    // frame 2 into the caller's map.
    while (passed_ < left_out_.size() && left_out_[passed_] == inner_next_) {
        if (!inner_->read_frame(inner_next_, scratch_)) {
            return false;
        }
        ++inner_next_;
        ++passed_;
    }
    if (!inner_->read_frame(inner_next_, frame)) {
        return false;
    }
    ++inner_next_;
    next_ = std::uint64_t{index} + 1;
    return true;
}

} // namespace QTX::veltra::take
