#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace QTX::test {

// An event loop on a thread of its own, as a server runs one. State of the sessions on it is
// read through `call`, on the loop's thread, never from the test's thread directly.
class io_loop {
public:
    io_loop() : guard_(context.get_executor()), thread_([this] { context.run(); }) {}
    io_loop(const io_loop&) = delete;
    io_loop& operator=(const io_loop&) = delete;
    ~io_loop() { join(); }

    // Ends the loop's thread; the context and what is still queued on it stay until destruction.
    void join() {
        if (thread_.joinable()) {
            guard_.reset();
            context.stop();
            thread_.join();
        }
    }

    // Runs `f` on the loop and hands back its result; throws when the loop does not get to it in
    // time.
    template <typename F>
    auto call(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        boost::asio::post(context, [task] { (*task)(); });
        if (result.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("event loop did not run the call in time");
        }
        return result.get();
    }

    boost::asio::io_context context;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Polls `done` (on the test's thread) until it holds or the time is up.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace QTX::test
