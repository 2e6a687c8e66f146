#pragma once

#include "takes/export/forwarding_reader.hpp"

#include <cstdint>
#include <memory>

namespace QTX::veltra::take {

// A take reader whose samples carry only the channels of a mask. The take reader hands out every
// channel a take recorded (its mask only asks for derived channels), which playback and tracking
// rely on; an export reads a take for the channels of its mode, and a plug-in that writes what
// its samples carry would otherwise write columns nobody asked for. Only the flags are narrowed:
// the values and the frame layout stay as the reader left them.
class masked_reader final : public forwarding_reader {
public:
    // `inner` must not be null.
    masked_reader(std::unique_ptr<reader_base> inner, std::uint32_t mask);

    bool read_frame(unsigned long index, frame_map& frame) override;
    bool make_data_map(frame_map& frame) override;

    // How far the plug-in got: the frames read so far, and the index of the first read that
    // failed (when one did).
    std::uint64_t frames_read() const { return frames_read_; }
    bool read_failed() const { return read_failed_; }
    std::uint64_t failed_frame() const { return failed_frame_; }

private:
    void narrow(frame_map& frame) const;

    std::uint32_t mask_;
    std::uint64_t frames_read_ = 0;
    bool read_failed_ = false;
    std::uint64_t failed_frame_ = 0;
};

} // namespace QTX::veltra::take
