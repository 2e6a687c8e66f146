#include "sources/serial/frame_loss_check.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <utility>
#include <vector>

namespace {

using QTX::veltra::source::frame_loss_check;
using clock_type = frame_loss_check::clock;
using std::chrono::microseconds;

constexpr std::int64_t kPeriodUs = 1000;

// A stream of one frame per millisecond through a bridge, read by a reader that keeps up or
// stalls; what the check reports, and what the bridge really lost.
struct stream_model {
    frame_loss_check check;
    clock_type::time_point begin = clock_type::time_point() + std::chrono::hours(1);
    std::int64_t next = 0; // the stream's next frame
    std::uint64_t lost = 0;
    bool overrun = false; // the bridge's line status, until the host asks
    std::vector<std::uint64_t> reports;

    stream_model() { check.start(static_cast<double>(kPeriodUs) * 1e-6); }

    void read_at(std::int64_t us) {
        if (!check.frame(begin + microseconds(us))) {
            return;
        }
        if (const auto found = check.settle(std::exchange(overrun, false)); found && *found > 0) {
            reports.push_back(*found);
        }
    }
    // Reads every frame as it comes, up to `until_us`.
    void keep_up(std::int64_t until_us) {
        for (; next * kPeriodUs <= until_us; ++next) {
            read_at(next * kPeriodUs);
        }
    }
    // Reads nothing until `until_us`, then takes the frames the bridge kept (at most `holds`, a
    // microsecond apart); the frames that did not fit were lost.
    void stall(std::int64_t until_us, std::int64_t holds) {
        const std::int64_t due = until_us / kPeriodUs + 1;
        const std::int64_t kept = std::min(holds, due - next);
        lost += static_cast<std::uint64_t>(due - next - kept);
        overrun = overrun || due - next > kept;
        for (std::int64_t i = 0; i < kept; ++i) {
            read_at(until_us + i);
        }
        next = due;
    }
    std::uint64_t reported() const { return std::accumulate(reports.begin(), reports.end(), 0ull); }
};

TEST(FrameLossCheck, CountsOnlyFramesThatNeverCame) {
    // Up to `until_us` the reader keeps up, or stalls and then takes what the bridge held.
    struct step {
        std::int64_t until_us;
        std::int64_t holds; // kKeepUp: no stall
    };
    constexpr std::int64_t kKeepUp = -1;
    struct loss_case {
        const char* name;
        std::vector<step> steps;
        std::size_t reports;
    };
    const loss_case cases[] = {
        {"steady", {{4'000'000, kKeepUp}}, 0},
        {"stall the bridge held", {{300'000, kKeepUp}, {900'000, 10'000}, {4'000'000, kKeepUp}}, 0},
        {"stall that overflowed", {{300'000, kKeepUp}, {900'000, 8}, {4'000'000, kKeepUp}}, 1},
        {"stall over a window's end",
         {{800'000, kKeepUp}, {1'600'000, 8}, {4'000'000, kKeepUp}},
         1},
        {"two overflows",
         {{300'000, kKeepUp},
          {500'000, 8},
          {1'500'000, kKeepUp},
          {2'100'000, 8},
          {4'500'000, kKeepUp}},
         2},
        {"a few frames are jitter", {{300'000, kKeepUp}, {310'000, 5}, {4'000'000, kKeepUp}}, 0},
        {"first frame waited in the bridge", {{250'000, 10'000}, {4'000'000, kKeepUp}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream_model m;
        for (const step& s : c.steps) {
            if (s.holds == kKeepUp) {
                m.keep_up(s.until_us);
            } else {
                m.stall(s.until_us, s.holds);
            }
        }
        EXPECT_EQ(m.reports.size(), c.reports);
        if (c.reports > 0) {
            EXPECT_NEAR(static_cast<double>(m.reported()), static_cast<double>(m.lost), 1.0);
        }
    }
}

// A reader that stays behind for whole windows while the bridge holds what it did not read yet
// loses nothing, and is not said to; a later loss is counted from what truly arrived.
TEST(FrameLossCheck, FramesThatCameLateAreNoLoss) {
    stream_model m;
    m.keep_up(300'000);
    // Every frame 100 periods late until 2.5 s, then the late ones all at once: nothing lost.
    constexpr std::int64_t late = 100 * kPeriodUs;
    for (; m.next * kPeriodUs + late <= 2'500'000; ++m.next) {
        m.read_at(m.next * kPeriodUs + late);
    }
    m.stall(2'500'000, 1'000);
    ASSERT_EQ(m.lost, 0u);
    EXPECT_TRUE(m.reports.empty());

    m.keep_up(2'800'000);
    m.stall(3'300'000, 0);
    m.keep_up(6'000'000);
    EXPECT_GT(m.lost, 400u);
    EXPECT_NEAR(static_cast<double>(m.reported()), static_cast<double>(m.lost), 1.0);
}

// Lag that no overrun explains is no loss: a reader slower than the stream for seconds, whose
// bridge holds the frames, and a controller whose clock runs a little slower than the host's.
TEST(FrameLossCheck, LagWithoutAnOverrunIsNoLoss) {
    stream_model slow;
    slow.keep_up(300'000);
    // One frame every 1.5 periods for 2.5 s, then the waiting ones at once.
    std::int64_t t = 300'000;
    for (; t < 2'800'000; t += 3 * kPeriodUs / 2, ++slow.next) {
        slow.read_at(t);
    }
    slow.stall(t, 100'000);
    slow.keep_up(6'000'000);
    EXPECT_EQ(slow.lost, 0u);
    EXPECT_TRUE(slow.reports.empty()) << slow.reports.front();

    stream_model drift;
    // 0.1 % slower: a frame short every second.
    for (std::int64_t i = 0; i < 120'000; ++i) {
        drift.read_at(i * kPeriodUs * 1001 / 1000);
    }
    EXPECT_TRUE(drift.reports.empty()) << drift.reports.front();
}

TEST(FrameLossCheck, ReportsAtMostOncePerWindow) {
    stream_model m;
    m.keep_up(100'000);
    for (std::int64_t t = 200'000; t < 5'000'000; t += 200'000) {
        m.stall(t, 2);
    }
    m.keep_up(6'000'000);
    EXPECT_LE(m.reports.size(), 6u);
    EXPECT_NEAR(static_cast<double>(m.reported()), static_cast<double>(m.lost), 1.0);
}

TEST(FrameLossCheck, NoPeriodNoCheck) {
    frame_loss_check check;
    check.start(0);
    auto t = clock_type::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(check.frame(t));
        t += std::chrono::seconds(2);
    }
}

} // namespace
