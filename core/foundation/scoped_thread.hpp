#pragma once

#include <thread>
#include <type_traits>
#include <utility>

namespace QTX::utility {

// Owns one std::thread and joins it when destroyed or when another thread is moved over it, so
// no thread outlives the object that started it unnoticed.
class scoped_thread {
public:
    scoped_thread() noexcept = default;

    // Starts a thread running fn(args...); the arguments are copied into the thread.
    template <typename Fn, typename... Args>
    requires(!std::is_same_v<std::remove_cvref_t<Fn>, scoped_thread>) explicit scoped_thread(
        Fn&& fn, Args&&... args)
        : thread_(std::forward<Fn>(fn), std::forward<Args>(args)...) {}

    scoped_thread(scoped_thread&& other) noexcept = default;

    scoped_thread& operator=(scoped_thread&& other) noexcept {
        if (this != &other) {
            join_owned();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }

    scoped_thread(const scoped_thread&) = delete;
    scoped_thread& operator=(const scoped_thread&) = delete;

    ~scoped_thread() { join_owned(); }

    bool joinable() const noexcept { return thread_.joinable(); }
    std::thread::id get_id() const noexcept { return thread_.get_id(); }

private:
    // A thread that ends up releasing its own holder cannot join itself; it is let go instead,
    // so it finishes on its own rather than aborting the process.
    void join_owned() noexcept {
        if (!thread_.joinable()) {
            return;
        }
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    std::thread thread_;
};

} // namespace QTX::utility
