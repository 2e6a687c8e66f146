#include "foundation/frame_rate.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using QTX::utility::frame_rate;

namespace {

double now_seconds() {
    timespec t{};
    frame_rate::query_timer(t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void sleep_seconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

} // namespace

TEST(FrameRate, FirstWaitReturnsAtOnceAndSecondAtOnePeriod) {
    const double period = 0.03;
    frame_rate rate(period);
    EXPECT_EQ(rate.counter(), 0u);
    const double t0 = now_seconds();
    ASSERT_TRUE(rate.wait());
    EXPECT_LT(now_seconds() - t0, period);
    EXPECT_EQ(rate.counter(), 1u);
    ASSERT_TRUE(rate.wait());
    EXPECT_GE(rate.elapsed(), period);
    EXPECT_GE(now_seconds() - t0, period);
    EXPECT_EQ(rate.counter(), 2u);
    EXPECT_EQ(rate.missed(), 0u);
}

// Work that takes 2.5 periods right after the first frame makes the next two frames overdue;
// they return at once and the schedule stays anchored, so the fourth sleeps to 3 periods.
TEST(FrameRate, LateFramesAreCountedAndDoNotShiftTheSchedule) {
    const double period = 0.05;
    frame_rate rate(period);
    ASSERT_TRUE(rate.wait());
    sleep_seconds(2.5 * period);
    const double before_late = rate.elapsed();
    ASSERT_TRUE(rate.wait());
    ASSERT_TRUE(rate.wait());
    EXPECT_EQ(rate.missed(), 2u);
    EXPECT_LT(rate.elapsed() - before_late, 3 * period);
    ASSERT_TRUE(rate.wait());
    EXPECT_GE(rate.elapsed(), 3 * period);
    EXPECT_EQ(rate.missed(), 2u);
    EXPECT_EQ(rate.counter(), 4u);
}

TEST(FrameRate, ElapsedMovesOnlyAtUpdates) {
    frame_rate rate(0.01);
    EXPECT_EQ(rate.elapsed(), 0.0);
    ASSERT_TRUE(rate.update());
    sleep_seconds(0.01);
    EXPECT_EQ(rate.elapsed(), 0.0);
    ASSERT_TRUE(rate.update());
    const double first = rate.elapsed();
    EXPECT_GE(first, 0.01);
    sleep_seconds(0.01);
    EXPECT_EQ(rate.elapsed(), first);
    // update() never sleeps and never counts a miss.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(rate.update());
    }
    EXPECT_EQ(rate.counter(), 102u);
    EXPECT_EQ(rate.missed(), 0u);
    EXPECT_LT(rate.elapsed(), 0.5);
}

TEST(FrameRate, ElapsedOfAGivenTime) {
    frame_rate rate(1.0);
    ASSERT_TRUE(rate.update());
    timespec now{};
    frame_rate::query_timer(now);
    const double since_start = rate.elapsed(now);
    EXPECT_GE(since_start, 0.0);
    // Two seconds on with the nanoseconds dropped: the difference has to borrow a second.
    const timespec later{now.tv_sec + 2, 0};
    EXPECT_NEAR(rate.elapsed(later), since_start + 2.0 - static_cast<double>(now.tv_nsec) * 1e-9,
                1e-9);
    // Times before the start read as 0.
    EXPECT_EQ(rate.elapsed(timespec{0, 0}), 0.0);
    EXPECT_EQ(rate.elapsed(timespec{now.tv_sec - 1, 999999999}), 0.0);
}

TEST(FrameRate, NonPositivePeriodIsRaisedToTheMinimum) {
    for (double period : {0.0, -1.0}) {
        frame_rate rate(period);
        const double t0 = now_seconds();
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(rate.wait());
        }
        // 100 frames of 1 µs: well under a second even on a loaded machine.
        EXPECT_LT(now_seconds() - t0, 1.0);
        EXPECT_GE(rate.elapsed(), 99 * frame_rate::kMinPeriod);
    }
}
