/*
 * Drives a repeat_limiter with made-up time points, so no test waits for real time. Each call to
 * admit answers whether a text may pass at the given moment and, on a pass, reports through its
 * last argument how many repeats were held back.
 */
#include "shared_data/repeat_limiter.hpp"

#include <gtest/gtest.h>

namespace {

using QTX::veltra::repeat_limiter;
using namespace std::chrono_literals;

TEST(RepeatLimiter, SameTextPassesOncePerIntervalAndCountsTheRest) {
    repeat_limiter limit(1s);
    const repeat_limiter::clock::time_point t0{};
    // Starts at a value no row expects, so a pass that leaves the count unwritten fails.
    std::uint64_t held = 99;
    const struct {
        const char* text;
        repeat_limiter::clock::duration at;
        bool passes;
        std::uint64_t held_back; // when it passes
    } steps[] = {
        {"a", 0ms, true, 0},    {"a", 10ms, false, 0},  {"b", 20ms, true, 0},
        {"a", 500ms, false, 0}, {"a", 1000ms, true, 2}, {"a", 1500ms, false, 0},
        {"b", 1500ms, true, 0}, {"a", 2100ms, true, 1},
    };
    // The rows share one limiter, so their order matters: "a" passes at 0 ms, is held at 10 and
    // 500, then passes at exactly 1000 with 2 held back.
    for (const auto& s : steps) {
        EXPECT_EQ(limit.admit(s.text, t0 + s.at, held), s.passes)
            << s.text << " at " << s.at.count();
        if (s.passes) {
            EXPECT_EQ(held, s.held_back) << s.text << " at " << s.at.count();
        }
    }
}

TEST(RepeatLimiter, ManyTextsMakeRoomForNewOnes) {
    repeat_limiter limit(1s);
    const repeat_limiter::clock::time_point t0{};
    std::uint64_t held = 0;
    for (std::size_t i = 0; i <= repeat_limiter::kTexts; ++i) {
        EXPECT_TRUE(
            limit.admit("line " + std::to_string(i), t0 + std::chrono::milliseconds(i), held));
    }
    // The oldest was forgotten, so it passes again at once; the newest is still held.
    EXPECT_TRUE(limit.admit("line 0", t0 + 20ms, held));
    EXPECT_FALSE(limit.admit("line 8", t0 + 20ms, held));
}

} // namespace
