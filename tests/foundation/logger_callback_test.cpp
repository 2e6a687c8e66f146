#include "foundation/log.hpp"
#include "foundation/logger_callback.hpp"
#include "foundation/public.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum class outcome { none, accepted, refused, wrong_arguments };

// What the callback that ran on this thread saw; each write resets it first.
thread_local outcome t_outcome = outcome::none;
thread_local std::string t_expected;

bool arguments_match(int severity, const char* text, int code) {
    return severity == 1 && code == 42 && text != nullptr && t_expected == text;
}

int accept_call(int severity, const char* text, int code) {
    t_outcome =
        arguments_match(severity, text, code) ? outcome::accepted : outcome::wrong_arguments;
    return 0;
}

int refuse_call(int severity, const char* text, int code) {
    t_outcome = arguments_match(severity, text, code) ? outcome::refused : outcome::wrong_arguments;
    return 1;
}

constexpr unsigned bit(outcome o) {
    return 1u << static_cast<int>(o);
}
constexpr unsigned kEveryVerdict =
    bit(outcome::none) | bit(outcome::accepted) | bit(outcome::refused);

} // namespace

TEST(LoggerCallback, EmptyUntilSetAndClearedByNull) {
    using QTX::veltra::logger_callback_fn;
    EXPECT_FALSE(logger_callback_fn);
    logger_callback_fn.set(&accept_call);
    ASSERT_TRUE(logger_callback_fn);
    EXPECT_EQ(logger_callback_fn.get()(2, "x", 0), 0);
    logger_callback_fn.set(nullptr);
    EXPECT_FALSE(logger_callback_fn);
}

// Writers on several threads go through a log without a file while the host swaps accepting,
// refusing and no callbacks: every write reports exactly the verdict of the callback that took
// its entry (false when none was installed), and each callback sees that entry's own values.
TEST(LoggerCallback, WritesReportTheVerdictOfTheCallbackThatRan) {
    using QTX::veltra::logger_callback_fn;
    QTX::log::log sink(QTX::log::log_entry::debug);
    constexpr int kWriters = 4;
    constexpr auto kLimit = std::chrono::seconds(20);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    // Per writer, the outcomes met so far, one bit each.
    std::vector<std::atomic<unsigned>> met(kWriters);

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); ++i) {
                QTX::log::log_entry entry(QTX::log::log_entry::warn, 42);
                t_expected = "writer " + std::to_string(w) + " entry " + std::to_string(i);
                entry.message << t_expected;
                t_outcome = outcome::none;
                const bool result = sink.write(entry);
                if (t_outcome == outcome::wrong_arguments ||
                    result != (t_outcome == outcome::accepted)) {
                    wrong.fetch_add(1);
                }
                met[w].fetch_or(bit(t_outcome));
            }
        });
    }
    const QTX::veltra::log_callback_t states[] = {&accept_call, &refuse_call, nullptr};
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    auto all_met = [&] {
        return std::all_of(met.begin(), met.end(),
                           [](const auto& m) { return m.load() == kEveryVerdict; });
    };
    for (int i = 0; !all_met() && std::chrono::steady_clock::now() < deadline; ++i) {
        logger_callback_fn.set(states[i % 3]);
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : writers) {
        t.join();
    }
    logger_callback_fn.set(nullptr);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(all_met()) << "not every writer met each callback within the time limit";
}

TEST(PublicNames, ProductConstants) {
    EXPECT_EQ(std::string_view(QTX::veltra::Public::Name), "Node");
    EXPECT_EQ(std::string_view(QTX::veltra::Public::NameBus), "Controller");
    EXPECT_EQ(std::string_view(QTX::veltra::Public::Version), "4.2.0");
}
