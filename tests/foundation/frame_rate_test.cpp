/*
 * Checks how a frame pacer sleeps, counts frames, counts misses and measures elapsed time, by
 * running it on a clock under the tests' control. The fixture swaps the pacer's process-wide clock
 * hooks for a fake whose time and failures are static variables. A test then advances that time to
 * stand for work, calls wait() or update(), and reads back the recorded sleep requests and the
 * pacer's counters. The fixture resets the fake before each of its tests and puts the saved hooks
 * back afterwards, so the final test can run on the real clock.
 */
#include "foundation/frame_rate.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace QTX::utility {
// Writes the pacer's counters directly, so that tests can start next to the 64-bit limit, which no
// loop could reach by counting.
struct frame_rate_access {
    static void set_counts(frame_rate& rate, std::uint64_t counter, std::uint64_t missed) {
        rate.counter_ = counter;
        rate.missed_ = missed;
    }
};
} // namespace QTX::utility

using QTX::utility::frame_rate;
using QTX::utility::frame_rate_access;

namespace {

constexpr long kNanos = 1000000000L;
// A few nanoseconds: requests are truncated to whole nanoseconds.
constexpr double kClockTol = 5e-9;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

double seconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Carries whole seconds out of the nanosecond sum: 700000000 plus 500000000 gives one more second
// and 200000000 left over. The division has to come before the remainder, which discards the part
// to be carried. The step must not be negative enough to take the sum below zero, since C++
// division rounds towards zero and would leave tv_nsec negative.
timespec later(timespec t, long nanos) {
    t.tv_nsec += nanos;
    t.tv_sec += t.tv_nsec / kNanos;
    t.tv_nsec %= kNanos;
    return t;
}

// A monotonic clock that moves only when told to or when slept on. Each sleep is recorded; the
// first `interruptions` sleeps are cut short by a signal halfway through their request.
struct fake_clock {
    // The state is static because read and sleep are static functions with no object to hold it.
    // It therefore outlives a test and has to be reset in SetUp.
    static inline timespec now{};
    static inline bool failing = false;
    static inline int interruptions = 0;
    static inline std::vector<timespec> requests;

    static void advance(long nanos) { now = later(now, nanos); }

    // Follows the clock_gettime convention of -1 with errno set on failure, and leaves the output
    // untouched in that case.
    static int read(clockid_t, timespec* out) {
        if (failing) {
            errno = EINVAL;
            return -1;
        }
        *out = now;
        return 0;
    }

    // Behaves like nanosleep: an interrupted call returns -1 with EINTR and writes the unslept
    // time, while a completed call leaves the remaining time alone. The request is recorded before
    // either outcome, so a resumed sleep shows up as a further entry.
    static int sleep(const timespec* request, timespec* remaining) {
        requests.push_back(*request);
        // A request of one day, the longest period, comes to 8.64e13 nanoseconds, so long must be
        // 64 bits wide here.
        const long nanos = request->tv_sec * kNanos + request->tv_nsec;
        if (interruptions > 0) {
            --interruptions;
            advance(nanos / 2);
            // Subtracting instead of halving again keeps odd requests whole: 5 ns becomes 2 slept
            // and 3 remaining.
            const long rest = nanos - nanos / 2;
            *remaining = timespec{rest / kNanos, rest % kNanos};
            errno = EINTR;
            return -1;
        }
        advance(nanos);
        return 0;
    }
};

class FrameRateFakeClock : public ::testing::Test {
protected:
    void SetUp() override {
        // The hooks must be saved before they are overwritten, or TearDown would reinstall the
        // fake for later tests.
        saved_ = QTX::utility::detail::frame_rate_system_clock;
        QTX::utility::detail::frame_rate_system_clock = {fake_clock::read, fake_clock::sleep};
        // A start away from zero keeps ordinary readings distinct from the zero time that
        // query_timer gives when the clock fails.
        fake_clock::now = timespec{1000, 0};
        fake_clock::failing = false;
        fake_clock::interruptions = 0;
        fake_clock::requests.clear();
    }
    void TearDown() override { QTX::utility::detail::frame_rate_system_clock = saved_; }

private:
    QTX::utility::detail::frame_rate_clock saved_{};
};

} // namespace

TEST_F(FrameRateFakeClock, FirstWaitStartsAtOnceAndSecondSleepsToOnePeriod) {
    frame_rate rate(0.03);
    EXPECT_EQ(rate.counter(), 0u);
    ASSERT_TRUE(rate.wait());
    EXPECT_TRUE(fake_clock::requests.empty());
    EXPECT_EQ(rate.counter(), 1u);
    EXPECT_EQ(rate.elapsed(), 0.0);

    // The second frame is due 30 ms after the first, so 10 ms of work leaves 20 ms to sleep.
    fake_clock::advance(10000000); // 10 ms of work
    ASSERT_TRUE(rate.wait());
    ASSERT_EQ(fake_clock::requests.size(), 1u);
    EXPECT_NEAR(seconds(fake_clock::requests[0]), 0.02, kClockTol);
    EXPECT_NEAR(rate.elapsed(), 0.03, kClockTol);
    EXPECT_EQ(rate.counter(), 2u);
    EXPECT_EQ(rate.missed(), 0u);
}

// Work that takes 2.5 periods right after the first frame makes the next two frames overdue;
// they return at once and the schedule stays anchored, so the fourth sleeps to 3 periods.
TEST_F(FrameRateFakeClock, LateFramesAreCountedAndDoNotShiftTheSchedule) {
    frame_rate rate(0.04);
    ASSERT_TRUE(rate.wait());
    // The clock now stands at 0.10 s, past the due times 0.04 and 0.08 of the next two frames. The
    // one after is due at 0.12, which leaves 0.02 s to sleep.
    fake_clock::advance(100000000);
    ASSERT_TRUE(rate.wait());
    ASSERT_TRUE(rate.wait());
    EXPECT_TRUE(fake_clock::requests.empty());
    EXPECT_EQ(rate.missed(), 2u);
    ASSERT_TRUE(rate.wait());
    ASSERT_EQ(fake_clock::requests.size(), 1u);
    EXPECT_NEAR(seconds(fake_clock::requests[0]), 0.02, kClockTol);
    EXPECT_NEAR(rate.elapsed(), 0.12, kClockTol);
    EXPECT_EQ(rate.missed(), 2u);
    EXPECT_EQ(rate.counter(), 4u);
}

// Lateness is strict: with the clock exactly at the due time there is nothing left to sleep and
// nothing to count as missed.
TEST_F(FrameRateFakeClock, FrameExactlyOnTimeNeitherSleepsNorMisses) {
    frame_rate rate(1.0);
    ASSERT_TRUE(rate.wait());
    fake_clock::advance(kNanos);
    ASSERT_TRUE(rate.wait());
    EXPECT_TRUE(fake_clock::requests.empty());
    EXPECT_EQ(rate.missed(), 0u);
}

// Whole seconds and truncated nanoseconds, never a full second of nanoseconds (even for the
// largest fraction below 1); the period is raised to 1 µs when not positive or not a number, and
// lowered to a day beyond it (a period read from a document may be anything).
TEST_F(FrameRateFakeClock, SleepRequestSplitsSecondsAndPeriodHasAFloorAndACeiling) {
    struct Case {
        double period;
        double expected;
    };
    // Truncating this fraction gives 999999999 ns. Rounding it would give 1000000000, which
    // nanosleep rejects because tv_nsec must stay below one second.
    const double just_below_one = std::nextafter(1.0, 0.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case c : {Case{2.75, 2.75}, Case{just_below_one, 0.999999999}, Case{0.0, 1e-6},
                         Case{-1.0, 1e-6}, Case{inf, frame_rate::kMaxPeriod},
                         Case{1e30, frame_rate::kMaxPeriod}, Case{-inf, 1e-6}, Case{nan, 1e-6}}) {
        SCOPED_TRACE(c.period);
        fake_clock::requests.clear();
        frame_rate rate(c.period);
        // The first wait fixes the start, and no time passes before the second, so the single
        // request equals the whole clamped period.
        ASSERT_TRUE(rate.wait());
        ASSERT_TRUE(rate.wait());
        ASSERT_EQ(fake_clock::requests.size(), 1u);
        const timespec& r = fake_clock::requests[0];
        EXPECT_EQ(r.tv_sec, static_cast<time_t>(c.expected));
        EXPECT_GE(r.tv_nsec, 0);
        EXPECT_LT(r.tv_nsec, kNanos);
        EXPECT_NEAR(seconds(r), c.expected, kClockTol);
    }
}

TEST_F(FrameRateFakeClock, InterruptedSleepResumesAtMostFiveTimes) {
    frame_rate rate(0.64);
    ASSERT_TRUE(rate.wait());
    // The requests run 0.64, 0.32 and 0.16: two halves are cut off, then the last one completes,
    // and the slept parts 0.32 + 0.16 + 0.16 add up to the full period.
    fake_clock::interruptions = 2;
    ASSERT_TRUE(rate.wait());
    ASSERT_EQ(fake_clock::requests.size(), 3u);
    EXPECT_NEAR(seconds(fake_clock::requests[1]), 0.32, kClockTol);
    EXPECT_NEAR(seconds(fake_clock::requests[2]), 0.16, kClockTol);
    EXPECT_NEAR(rate.elapsed(), 0.64, kClockTol);

    // Signals without end: five calls, then the wait gives up early.
    fake_clock::requests.clear();
    fake_clock::interruptions = 100;
    ASSERT_TRUE(rate.wait());
    EXPECT_EQ(fake_clock::requests.size(), 5u);
    // Five halved sleeps cover 0.64 * 31/32 = 0.62 s, so the frame ends at about 1.26 instead of
    // 1.28. It still counts as a frame and wait() still returns true.
    EXPECT_LT(rate.elapsed(), 1.28);
    EXPECT_EQ(rate.counter(), 3u);

    // The next frame is still due at start + 3 periods.
    fake_clock::requests.clear();
    fake_clock::interruptions = 0;
    const double before = rate.elapsed();
    ASSERT_TRUE(rate.wait());
    ASSERT_EQ(fake_clock::requests.size(), 1u);
    // The time lost by giving up early is made up here: 1.92 - 1.26 asks for about 0.66 s,
    // slightly more than one period.
    EXPECT_NEAR(seconds(fake_clock::requests[0]), 1.92 - before, kClockTol);
    EXPECT_NEAR(rate.elapsed(), 1.92, kClockTol);
}

TEST_F(FrameRateFakeClock, FailingClockStopsSleepingButKeepsCounting) {
    frame_rate rate(0.01);
    ASSERT_TRUE(rate.wait());
    fake_clock::advance(5000000);
    ASSERT_TRUE(rate.wait());
    fake_clock::requests.clear();

    fake_clock::failing = true;
    // Starts non-zero so that the checks below prove query_timer overwrites its argument on
    // failure.
    timespec read{1, 1};
    frame_rate::query_timer(read);
    EXPECT_EQ(read.tv_sec, 0);
    EXPECT_EQ(read.tv_nsec, 0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(rate.wait());
    }
    EXPECT_TRUE(fake_clock::requests.empty());
    EXPECT_EQ(rate.counter(), 1002u);
    EXPECT_EQ(rate.missed(), 0u);
    // The zero time lies before the start at 1000 s, and elapsed time is held at zero there
    // instead of going negative.
    EXPECT_EQ(rate.elapsed(), 0.0);
}

TEST_F(FrameRateFakeClock, ElapsedMovesOnlyAtUpdates) {
    frame_rate rate(0.01);
    EXPECT_EQ(rate.elapsed(), 0.0);
    ASSERT_TRUE(rate.update());
    fake_clock::advance(250000000);
    EXPECT_EQ(rate.elapsed(), 0.0);
    ASSERT_TRUE(rate.update());
    EXPECT_NEAR(rate.elapsed(), 0.25, 1e-12);
    fake_clock::advance(250000000);
    EXPECT_NEAR(rate.elapsed(), 0.25, 1e-12);
    // update() never sleeps and never counts a miss, however late.
    for (int i = 0; i < 100; ++i) {
        // The first of these calls picks up the 250 ms added above; the other 99 see an unmoved
        // clock, so elapsed ends at 0.5 while the counter still rises by 100.
        ASSERT_TRUE(rate.update());
    }
    EXPECT_TRUE(fake_clock::requests.empty());
    EXPECT_EQ(rate.counter(), 102u);
    EXPECT_EQ(rate.missed(), 0u);
    EXPECT_NEAR(rate.elapsed(), 0.5, 1e-12);
}

TEST_F(FrameRateFakeClock, ElapsedOfAGivenTimeBorrowsASecond) {
    // Must be set before the first update, whose reading becomes the start that the cases are
    // measured from.
    fake_clock::now = timespec{100, 700000000};
    frame_rate rate(1.0);
    ASSERT_TRUE(rate.update());
    struct Case {
        timespec time;
        double expected;
    };
    // For 102.1 the nanosecond difference is -600000000, so one of the two seconds is borrowed to
    // give 1 s and 400000000 ns. The last three times precede the start, the nearest by a single
    // nanosecond, and yield zero.
    const Case cases[] = {
        {{102, 100000000}, 1.4}, {{100, 900000000}, 0.2}, {{100, 700000000}, 0.0},
        {{100, 699999999}, 0.0}, {{99, 999999999}, 0.0},  {{0, 0}, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(rate.elapsed(c.time), c.expected, 1e-12)
            << c.time.tv_sec << "." << c.time.tv_nsec;
    }
}

TEST_F(FrameRateFakeClock, MissedCountStopsAtItsMaximum) {
    frame_rate rate(0.01);
    ASSERT_TRUE(rate.wait());
    // The counter keeps the value 1 it already had, so the schedule is unchanged and only the
    // missed count moves to one below its limit.
    frame_rate_access::set_counts(rate, 1, kMax - 1);
    fake_clock::advance(kNanos);
    ASSERT_TRUE(rate.wait());
    EXPECT_EQ(rate.missed(), kMax);
    // This frame was due at 0.02 s and the clock is at 1 s, so it is late too, yet the count holds
    // at the maximum instead of wrapping to zero.
    ASSERT_TRUE(rate.wait());
    EXPECT_EQ(rate.missed(), kMax);
}

TEST_F(FrameRateFakeClock, FullCounterReportsFalseAndStays) {
    frame_rate rate(0.01);
    ASSERT_TRUE(rate.update());
    frame_rate_access::set_counts(rate, kMax - 1, 0);
    fake_clock::advance(kNanos);
    EXPECT_TRUE(rate.update());
    EXPECT_EQ(rate.counter(), kMax);
    fake_clock::advance(kNanos);
    // The step from kMax - 1 to kMax still succeeds; only an update that finds the counter already
    // full returns false.
    EXPECT_FALSE(rate.update());
    EXPECT_EQ(rate.counter(), kMax);
    // The clock still moves on.
    EXPECT_NEAR(rate.elapsed(), 2.0, 1e-12);
}

// On the real clock, only lower bounds: a loaded machine may wake late, never early.
TEST(FrameRate, RealClockSleepsAtLeastToTheDueTime) {
    timespec t0{};
    frame_rate::query_timer(t0);
    EXPECT_GT(seconds(t0), 0.0);
    const double period = 0.02;
    frame_rate rate(period);
    ASSERT_TRUE(rate.wait());
    ASSERT_TRUE(rate.wait());
    // The first wait returns at once, so three waits span two periods. The readings t0 and t1
    // enclose all three, which gives them the same lower bound.
    ASSERT_TRUE(rate.wait());
    timespec t1{};
    frame_rate::query_timer(t1);
    EXPECT_GE(rate.elapsed(), 2 * period);
    EXPECT_GE(seconds(t1) - seconds(t0), 2 * period);
    EXPECT_EQ(rate.counter(), 3u);
}
