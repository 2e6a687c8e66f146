#include "foundation/logger_callback.hpp"
#include "foundation/public.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string_view>
#include <thread>
#include <vector>

namespace {
std::atomic<int> g_calls{0};
int count_call(int, const char*, int) {
    g_calls.fetch_add(1);
    return 0;
}
int refuse_call(int, const char*, int) {
    return 1;
}
} // namespace

TEST(LoggerCallback, EmptyUntilSetAndClearedByNull) {
    using QTX::veltra::logger_callback_fn;
    EXPECT_FALSE(logger_callback_fn);
    logger_callback_fn.set(&count_call);
    ASSERT_TRUE(logger_callback_fn);
    EXPECT_EQ(logger_callback_fn.get()(2, "x", 0), 0);
    logger_callback_fn.set(nullptr);
    EXPECT_FALSE(logger_callback_fn);
}

TEST(LoggerCallback, ReplacedWhileOtherThreadsCallIt) {
    using QTX::veltra::logger_callback_fn;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                if (auto fn = logger_callback_fn.get()) {
                    fn(1, "text", 0);
                }
            }
        });
    }
    for (int i = 0; i < 1000; ++i) {
        logger_callback_fn.set(i % 2 ? &count_call : &refuse_call);
    }
    stop = true;
    for (auto& t : callers) {
        t.join();
    }
    logger_callback_fn.set(nullptr);
    SUCCEED();
}

TEST(PublicNames, ProductConstants) {
    EXPECT_EQ(std::string_view(QTX::veltra::Public::Name), "Node");
    EXPECT_EQ(std::string_view(QTX::veltra::Public::NameBus), "Controller");
    EXPECT_EQ(std::string_view(QTX::veltra::Public::Version), "4.2.0");
}
