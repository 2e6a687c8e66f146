#pragma once

#include <cstdint>
#include <ctime>

namespace QTX::utility {

namespace detail {

// The two system calls pacing rests on. Tests point them at a fake clock so that schedules,
// interrupted sleeps and a failing clock are checked without real time; nothing else changes them.
struct frame_rate_clock {
    int (*read)(clockid_t, timespec*);
    int (*sleep)(const timespec*, timespec*);
};

extern frame_rate_clock frame_rate_system_clock;

} // namespace detail

// Paces a loop at a fixed period on the monotonic clock. Frame n is due at start + n × period,
// so a late frame does not push the schedule: the loop keeps its long-run rate and counts the
// frames that were already overdue. update() only keeps the clock; wait() also sleeps.
class frame_rate {
public:
    // Seconds: NaN and anything below kMinPeriod become kMinPeriod, anything above kMaxPeriod
    // (infinity too) becomes kMaxPeriod.
    explicit frame_rate(double period);

    static constexpr double kMinPeriod = 1e-6;
    // A period may come from a document: beyond a day, no sleep is meant.
    static constexpr double kMaxPeriod = 86400.0;

    const std::uint64_t& counter() const { return counter_; }
    const std::uint64_t& missed() const { return missed_; }

    // Seconds from the first update to `time`; 0 when `time` is not later.
    double elapsed(const timespec& time) const;
    // Seconds from the first to the latest update.
    double elapsed() const { return elapsed(latest_); }

    // CLOCK_MONOTONIC, or zero when the clock cannot be read.
    static void query_timer(timespec& out);

    // Counts one frame, sleeping first until it is due when `sleep` is set; false once the
    // counter is full.
    bool update(bool sleep);
    bool update() { return update(false); }
    bool wait() { return update(true); }

private:
    // Lets tests put the counts next to their limits, which no real run reaches.
    friend struct frame_rate_access;

    timespec start_{};
    timespec latest_{};
    double period_;
    std::uint64_t counter_ = 0;
    std::uint64_t missed_ = 0;
};

} // namespace QTX::utility
