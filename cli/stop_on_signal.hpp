#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace veltra_cli {

// While it lives, the first SIGHUP, SIGINT or SIGTERM calls the stop action, on a thread of its
// own so that a stop that hangs (the core thread held inside a C function, where no Lua hook
// reaches) cannot hold up what follows. When the object has not been destroyed (the run has not
// ended) within the deadline after that first signal, or when a second such signal comes first,
// the force action is called with the reason; it is meant to end the process. The handler only
// records the signal in a pipe (async-signal-safe); a thread of its own reads the pipe and keeps
// the deadline. SIGPIPE and SIGCHLD are ignored from construction to the end of the process.
// Afterwards the three signals have their default effect; so they have throughout when no pipe
// can be made.
class stop_on_signal {
public:
    enum class forced { deadline, second_signal };

    stop_on_signal(std::function<void()> stop, std::function<void(forced)> force,
                   std::chrono::milliseconds deadline);
    ~stop_on_signal();
    stop_on_signal(const stop_on_signal&) = delete;
    stop_on_signal& operator=(const stop_on_signal&) = delete;

private:
    void wait_for_signals();
    // The next signal's number, 0 at the end of the run, -1 when the time ran out first (a
    // negative limit waits without one).
    int next_record(std::chrono::milliseconds limit) const;

    std::function<void(forced)> force_;
    std::chrono::milliseconds deadline_;
    int read_fd = -1;
    std::thread waiter;
    std::thread stopper;
};

} // namespace veltra_cli
