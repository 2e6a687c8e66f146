#pragma once

// A call that may wait for ever on a FIFO (the fault under test), run so that its test fails
// instead of hanging.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace test_support {

// Runs `call` on a thread of its own and waits for it, at most `bound`. Its result when it
// returned by itself within the bound; nothing when it did not. A call still waiting is released
// by giving each FIFO named a partner (opened and closed, again and again) for another while, so
// the test can go on and fail.
template <typename Call>
std::optional<std::invoke_result_t<Call>>
returns_within(Call call, const std::vector<std::filesystem::path>& fifos,
               std::chrono::seconds bound = std::chrono::seconds(60)) {
    using result = std::invoke_result_t<Call>;
    auto task = std::make_shared<std::packaged_task<result()>>(std::move(call));
    std::future<result> done = task->get_future();
    std::thread runner([task] { (*task)(); });
    if (done.wait_for(bound) == std::future_status::ready) {
        runner.join();
        return done.get();
    }
    // A writer released this way must not end the test program on a FIFO without a reader.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 0;
         i < 600 && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
         ++i) {
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        runner.join();
    } else {
        runner.detach();
    }
    return std::nullopt;
}

} // namespace test_support
