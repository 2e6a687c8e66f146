/*
 * Checks that scoped_thread joins the thread it holds when it is destroyed or assigned over, and
 * that a thread may destroy its own holder. The worker slow_set sleeps before it stores its value,
 * so a missing join would show as a flag still at 0. Other cases follow ownership through moves
 * and check that arguments are copied.
 */
#include "foundation/scoped_thread.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

using QTX::utility::scoped_thread;

namespace {
void slow_set(std::atomic<int>* flag, int value) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    flag->store(value);
}
} // namespace

TEST(ScopedThread, DestructorJoins) {
    std::atomic<int> flag{0};
    {
        scoped_thread t(slow_set, &flag, 1);
        EXPECT_TRUE(t.joinable());
    }
    EXPECT_EQ(flag.load(), 1);
}

TEST(ScopedThread, MoveAssignmentJoinsTheThreadItReplaces) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    scoped_thread t(slow_set, &first, 1);
    t = scoped_thread(slow_set, &second, 2);
    // The first thread was joined before the second took its place.
    EXPECT_EQ(first.load(), 1);
    EXPECT_TRUE(t.joinable());
    scoped_thread moved(std::move(t));
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(moved.joinable());
    // Assigning an empty holder must also wait for the running thread, which is why `second` can
    // be read right after.
    moved = scoped_thread();
    EXPECT_EQ(second.load(), 2);
    EXPECT_FALSE(moved.joinable());
}

TEST(ScopedThread, ArgumentsAreCopiedIntoTheThread) {
    std::promise<std::string> seen;
    auto result = seen.get_future();
    {
        std::string text = "before";
        scoped_thread t([&seen](std::string copy) { seen.set_value(copy); }, text);
        text = "after";
    }
    EXPECT_EQ(result.get(), "before");
}

TEST(ScopedThread, ThreadReleasingItsOwnHolderDoesNotAbort) {
    auto holder = std::make_unique<scoped_thread>();
    std::promise<void> go;
    auto go_future = go.get_future();
    // The flag is the thread's last touch of this frame, so the test may return once it is set.
    std::atomic<bool> released{false};
    *holder = scoped_thread([&] {
        // Waits until the assignment to *holder is finished; resetting earlier would destroy the
        // object while the main thread is still writing to it.
        go_future.wait();
        // Runs the destructor on the very thread it holds, and a thread cannot join itself.
        holder.reset();
        released.store(true);
    });
    go.set_value();
    while (!released.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(holder, nullptr);
}
