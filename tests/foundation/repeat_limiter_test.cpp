#include "foundation/log_limited.hpp"
#include "foundation/logger_callback.hpp"
#include "foundation/repeat_limiter.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using QTX::log::repeat_limiter;
using namespace std::chrono_literals;

std::vector<std::string> g_lines;

int collect(int, const char* text, int) {
    g_lines.emplace_back(text);
    return 0;
}

// Each kind passes once per interval, whatever subject its lines name; the line that passes
// next reports how many were held back and whom the last of them named.
TEST(RepeatLimiter, AKindPassesOncePerIntervalAndCountsTheRest) {
    repeat_limiter limit(1s);
    const repeat_limiter::clock::time_point t0{};
    const struct {
        const char* kind;
        const char* subject;
        repeat_limiter::clock::duration at;
        bool passes;
        std::uint64_t held_back;  // when it passes
        const char* last_subject; // when it passes
    } steps[] = {
        {"a", "uid 1", 0ms, true, 0, ""},
        {"a", "uid 2", 10ms, false, 0, ""},
        {"b", "", 20ms, true, 0, ""},
        {"a", "uid 3", 500ms, false, 0, ""},
        {"a", "uid 4", 1000ms, true, 2, "uid 3"},
        {"a", "uid 5", 1500ms, false, 0, ""},
        {"b", "", 1500ms, true, 0, ""},
        {"a", "", 2100ms, true, 1, "uid 5"},
        {"b", "", 2200ms, false, 0, ""},
        {"b", "", 2300ms, false, 0, ""},
        {"b", "x", 2500ms, true, 2, ""},
        {"a", "uid 6", 3100ms, true, 0, ""},
    };
    for (const auto& s : steps) {
        const auto passed = limit.admit(s.kind, t0 + s.at, s.subject);
        ASSERT_EQ(passed.has_value(), s.passes) << s.kind << " at " << s.at.count();
        if (s.passes) {
            EXPECT_EQ(passed->count, s.held_back) << s.kind << " at " << s.at.count();
            EXPECT_EQ(passed->last_subject, s.last_subject) << s.kind << " at " << s.at.count();
        }
    }
}

// What was held back falls due once its kind's interval is over though no line of it follows;
// taking it starts the interval anew, as a line of the kind would.
TEST(RepeatLimiter, HeldBackLinesFallDueAfterTheirInterval) {
    repeat_limiter limit(1s);
    const repeat_limiter::clock::time_point t0{};
    EXPECT_FALSE(limit.next_due());
    limit.admit("a", t0, "uid 1", 3);
    limit.admit("b", t0 + 200ms, "", 4);
    EXPECT_FALSE(limit.next_due());
    limit.admit("b", t0 + 300ms, "uid 2", 4);
    limit.admit("a", t0 + 400ms, "uid 3", 3);
    limit.admit("a", t0 + 500ms, "uid 4", 3);
    EXPECT_EQ(limit.next_due(), t0 + 1000ms);

    struct taken {
        std::string kind;
        std::uint64_t count;
        std::string last_subject;
        int tag;
        bool operator==(const taken&) const = default;
    };
    const struct {
        repeat_limiter::clock::duration at;
        std::vector<taken> due;
        std::optional<repeat_limiter::clock::duration> next;
    } steps[] = {
        {900ms, {}, 1000ms},
        {1100ms, {{"a", 2, "uid 4", 3}}, 1200ms},
        {1300ms, {{"b", 1, "uid 2", 4}}, std::nullopt},
        {5000ms, {}, std::nullopt},
    };
    for (const auto& s : steps) {
        std::vector<taken> due;
        limit.take_due(t0 + s.at, [&](std::string_view kind, const auto& held, int tag) {
            due.push_back({std::string(kind), held.count, held.last_subject, tag});
        });
        EXPECT_EQ(due, s.due) << s.at.count();
        const auto next = limit.next_due();
        EXPECT_EQ(next.has_value(), s.next.has_value()) << s.at.count();
        if (next && s.next) {
            EXPECT_EQ(*next, t0 + *s.next) << s.at.count();
        }
    }
    // The interval began when the count was taken: the next line waits for its end.
    EXPECT_FALSE(limit.admit("a", t0 + 1500ms));
    EXPECT_TRUE(limit.admit("a", t0 + 2100ms));
}

TEST(RepeatLimiter, ManyKindsMakeRoomForNewOnes) {
    repeat_limiter limit(1s);
    const repeat_limiter::clock::time_point t0{};
    for (std::size_t i = 0; i <= repeat_limiter::kKinds; ++i) {
        EXPECT_TRUE(limit.admit("line " + std::to_string(i), t0 + std::chrono::milliseconds(i)));
    }
    // The oldest was forgotten, so it passes again at once; the newest is still held.
    EXPECT_TRUE(limit.admit("line 0", t0 + 20ms));
    EXPECT_FALSE(limit.admit("line 8", t0 + 20ms));
}

// The count line names the kind, the count and the last subject; nothing held, no line.
TEST(RepeatLimiter, TheCountLineNamesTheKindAndTheLastSubject) {
    const struct {
        std::uint64_t count;
        const char* last_subject;
        const char* line; // null: none
    } cases[] = {
        {0, "uid 7", nullptr},
        {3, "", "refusals: 3 more not logged"},
        {2, "uid 7", "refusals: 2 more not logged, the last for uid 7"},
    };
    QTX::veltra::logger_callback_fn.set(&collect);
    for (const auto& c : cases) {
        g_lines.clear();
        QTX::log::log_held_back(QTX::log::log_entry::warn, "refusals", {c.count, c.last_subject});
        if (c.line == nullptr) {
            EXPECT_TRUE(g_lines.empty()) << c.count;
        } else {
            EXPECT_EQ(g_lines, std::vector<std::string>{c.line}) << c.count;
        }
    }
    QTX::veltra::logger_callback_fn.set(nullptr);
}

} // namespace
