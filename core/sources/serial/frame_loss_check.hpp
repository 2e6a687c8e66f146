#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace QTX::veltra::source {

// Tells how many frames of a stream never arrived, from how far the wall clock ran ahead of the
// frames that did: a stream at a fixed period has sent about elapsed / period frames. Frames
// still waiting in the bridge make the reader lag as well, but only for a while; frames that were
// lost make it lag for good. So the lag is judged by its lowest value over a window: lag that
// lasted a whole window beyond what was already counted, by more than a few frames, is loss.
// A lag below zero means the first frame had waited before it was read, and moves the start.
//
// One clock reading and a little arithmetic per frame; nothing allocates.
class frame_loss_check {
public:
    using clock = std::chrono::steady_clock;

    // Lag of no more than this many frames is taken for the jitter of reading, not for loss.
    static constexpr std::int64_t kFewFrames = 5;

    explicit frame_loss_check(clock::duration window = std::chrono::seconds(1)) : window_(window) {}

    // A stream of one frame per `period` seconds begins; the next frame is its first.
    void start(double period);
    // A frame arrived at `now`. When this closes a window: the frames newly found lost in it (0
    // when none); nothing otherwise, so a caller reports at most once per window.
    std::optional<std::uint64_t> frame(clock::time_point now);

private:
    static constexpr std::int64_t kNoLag = std::numeric_limits<std::int64_t>::max();

    std::uint64_t settle();

    clock::duration window_;
    double period_ = 0;
    bool started_ = false;
    clock::time_point origin_{};
    clock::time_point window_end_{};
    std::int64_t received_ = 0;
    std::int64_t lowest_ = kNoLag;
    std::int64_t counted_ = 0;
};

} // namespace QTX::veltra::source
