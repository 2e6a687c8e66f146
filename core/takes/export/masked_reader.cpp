#include "takes/export/masked_reader.hpp"

#include <algorithm>

namespace QTX::veltra::take {

masked_reader::masked_reader(std::unique_ptr<reader_base> inner, std::uint32_t mask)
    : forwarding_reader(std::move(inner)), mask_(mask) {}

bool masked_reader::make_data_map(frame_map& frame) {
    const bool made = inner_->make_data_map(frame);
    narrow(frame);
    return made;
}

bool masked_reader::read_frame(unsigned long index, frame_map& frame) {
    // A frame that fails is left as the reader left it: as it was before the call.
    if (!inner_->read_frame(index, frame)) {
        if (!read_failed_) {
            read_failed_ = true;
            failed_frame_ = index;
        }
        return false;
    }
    frames_read_ = std::max<std::uint64_t>(frames_read_, std::uint64_t{index} + 1);
    narrow(frame);
    return true;
}

void masked_reader::narrow(frame_map& frame) const {
    for (auto& entry : frame) {
        entry.second.flags &= mask_;
    }
}

} // namespace QTX::veltra::take
