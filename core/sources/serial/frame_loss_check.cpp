#include "sources/serial/frame_loss_check.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QTX::veltra::source {

namespace {

// A frame read right at a multiple of the period is not taken for a frame short by rounding.
constexpr double kRounding = 1e-6;

} // namespace

void frame_loss_check::start(double period) {
    period_ = period;
    started_ = false;
    received_ = 0;
    lowest_ = kNoLag;
    closed_lowest_ = kNoLag;
    counted_ = 0;
    overrun_windows_ = 0;
}

bool frame_loss_check::frame(clock::time_point now) {
    if (!(period_ > 0)) {
        return false;
    }
    if (!started_) {
        started_ = true;
        origin_ = now;
        window_end_ = now + window_;
        return false;
    }
    ++received_;
    bool closed = false;
    // The frame that closes a window opens the next one: after a stall it still carries the
    // frames that waited in the bridge, which the window it ends never saw.
    if (now >= window_end_) {
        closed_lowest_ = std::exchange(lowest_, kNoLag);
        window_end_ = now + window_;
        closed = true;
    }
    const std::chrono::duration<double> elapsed = now - origin_;
    auto lag =
        static_cast<std::int64_t>(std::floor(elapsed.count() / period_ + kRounding)) - received_;
    if (lag < 0) {
        origin_ = now - std::chrono::round<clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(received_) * period_));
        lag = 0;
    }
    lowest_ = std::min(lowest_, lag);
    return closed;
}

std::optional<std::uint64_t> frame_loss_check::settle(bool overrun) {
    const std::optional<std::uint64_t> lost = judge(std::exchange(closed_lowest_, kNoLag));
    // The frames an overrun cost show in the windows after the one it was asked in: the frame
    // that closed this one opened the next.
    if (overrun) {
        overrun_windows_ = kOverrunWindows;
    }
    return lost;
}

std::optional<std::uint64_t> frame_loss_check::judge(std::int64_t lowest) {
    // Frames once counted lost that came after all are taken back silently, so that the next
    // loss is counted from what truly arrived.
    if (lowest != kNoLag && lowest < counted_) {
        counted_ = lowest;
    }
    if (overrun_windows_ == 0) {
        return std::nullopt;
    }
    if (lowest != kNoLag && lowest - counted_ > kFewFrames) {
        const auto lost = static_cast<std::uint64_t>(lowest - counted_);
        counted_ = lowest;
        overrun_windows_ = 0;
        return lost;
    }
    if (--overrun_windows_ == 0) {
        return 0;
    }
    return std::nullopt;
}

} // namespace QTX::veltra::source
