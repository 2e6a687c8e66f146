#pragma once

#include "takes/export/forwarding_reader.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QTX::veltra::take {

// A take reader that leaves out the frames of a list, the damaged frames an export does not
// write: its frame k is the inner reader's k-th frame that is not on the list. A frame left out
// is read into a map of the reader's own, so the caller's map only ever holds frames handed out
// and stays as it was when a read fails.
class skipping_reader final : public forwarding_reader {
public:
    // `inner` must not be null; `left_out` is ascending, every entry below the inner frame count.
    skipping_reader(std::unique_ptr<reader_base> inner, std::vector<std::uint64_t> left_out);

    std::uint64_t& num_sample() override { return count_; }
    bool read_frame(unsigned long index, frame_map& frame) override;
    bool make_data_map(frame_map& frame) override;

private:
    std::vector<std::uint64_t> left_out_;
    std::uint64_t count_ = 0;
    // The next frame of this reader and of the inner one, and the entries of the list passed.
    std::uint64_t next_ = 0;
    std::uint64_t inner_next_ = 0;
    std::size_t passed_ = 0;
    frame_map scratch_;
};

} // namespace QTX::veltra::take
