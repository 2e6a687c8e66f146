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
// A bridge only loses frames when it overruns, and a reader slower than the stream for seconds,
// or a controller clock a little slower than the host's, lags as long without losing any: lag is
// counted as loss only while the bridge's overrun is pending.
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
    // A frame arrived at `now`. True when it closed a window, which `settle` then judges, so a
    // caller reports at most once per window.
    bool frame(clock::time_point now);
    // Judges the window just closed, then takes whether the bridge reported an overrun since the
    // last window. An overrun stays pending for the two windows after it, by whose end the reader
    // has emptied the bridge: the frames it cost once they show (0 when none did by then);
    // nothing otherwise.
    std::optional<std::uint64_t> settle(bool overrun);

private:
    static constexpr std::int64_t kNoLag = std::numeric_limits<std::int64_t>::max();
    static constexpr int kOverrunWindows = 2;

    // The frames a pending overrun cost, from the lowest lag of a window.
    std::optional<std::uint64_t> judge(std::int64_t lowest);

    clock::duration window_;
    double period_ = 0;
    bool started_ = false;
    clock::time_point origin_{};
    clock::time_point window_end_{};
    std::int64_t received_ = 0;
    std::int64_t lowest_ = kNoLag;
    std::int64_t closed_lowest_ = kNoLag;
    std::int64_t counted_ = 0;
    int overrun_windows_ = 0;
};

} // namespace QTX::veltra::source
