#include "foundation/frame_rate.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

namespace QTX::utility {

namespace detail {
frame_rate_clock frame_rate_system_clock{::clock_gettime, ::nanosleep};
} // namespace detail

namespace {

constexpr long kNanosPerSecond = 1000000000L;
// A sleep interrupted by signals is resumed, but not for ever.
constexpr int kMaxSleepCalls = 5;

// False (and `out` zero) when the monotonic clock cannot be read.
bool read_clock(timespec& out) {
    if (detail::frame_rate_system_clock.read(CLOCK_MONOTONIC, &out) != 0) {
        out = timespec{};
        return false;
    }
    return true;
}

// At most kMaxPeriod, so the whole seconds always fit a time_t.
void sleep_for(double seconds) {
    seconds = std::min(seconds, frame_rate::kMaxPeriod);
    const double whole = std::floor(seconds);
    timespec request{static_cast<time_t>(whole),
                     static_cast<long>((seconds - whole) * static_cast<double>(kNanosPerSecond))};
    request.tv_nsec = std::min(request.tv_nsec, kNanosPerSecond - 1);
    timespec remaining{};
    for (int call = 0; call < kMaxSleepCalls; ++call) {
        if (detail::frame_rate_system_clock.sleep(&request, &remaining) == 0 || errno != EINTR) {
            return;
        }
        request = remaining;
    }
}

} // namespace

frame_rate::frame_rate(double period)
    : period_(std::isfinite(period) || period > 0 ? std::clamp(period, kMinPeriod, kMaxPeriod)
                                                  : kMinPeriod) {}

double frame_rate::elapsed(const timespec& time) const {
    if (time.tv_sec < start_.tv_sec ||
        (time.tv_sec == start_.tv_sec && time.tv_nsec <= start_.tv_nsec)) {
        return 0.0;
    }
    auto sec = time.tv_sec - start_.tv_sec;
    auto nsec = time.tv_nsec - start_.tv_nsec;
    if (nsec < 0) {
        --sec;
        nsec += kNanosPerSecond;
    }
    return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
}

void frame_rate::query_timer(timespec& out) {
    read_clock(out);
}

bool frame_rate::update(bool sleep) {
    timespec now{};
    const bool clock_read = read_clock(now);
    if (counter_ == 0) {
        start_ = now;
        latest_ = now;
        counter_ = 1;
        return true;
    }
    // Without a clock reading the frame's lateness is unknown: a zero time would put every frame
    // ahead of its schedule and sleep ever longer, so a failing clock only counts.
    if (sleep && clock_read) {
        const double due = static_cast<double>(counter_) * period_;
        const double elapsed_now = elapsed(now);
        if (due > elapsed_now) {
            sleep_for(due - elapsed_now);
            read_clock(now);
        } else if (due < elapsed_now && missed_ < std::numeric_limits<std::uint64_t>::max()) {
            ++missed_;
        }
    }
    latest_ = now;
    if (counter_ == std::numeric_limits<std::uint64_t>::max()) {
        return false;
    }
    ++counter_;
    return true;
}

} // namespace QTX::utility
