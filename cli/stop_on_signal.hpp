#pragma once

#include <functional>
#include <thread>

namespace veltra_cli {

// While it lives, SIGHUP, SIGINT and SIGTERM each call the stop action once. The handler only
// records the signal in a pipe (async-signal-safe); a thread of its own reads the pipe and calls
// the action, so the action may take locks and wait. SIGPIPE and SIGCHLD are ignored from
// construction to the end of the process. Afterwards the three signals have their default effect;
// so they have throughout when no pipe can be made.
class stop_on_signal {
public:
    explicit stop_on_signal(std::function<void()> stop);
    ~stop_on_signal();
    stop_on_signal(const stop_on_signal&) = delete;
    stop_on_signal& operator=(const stop_on_signal&) = delete;

private:
    void wait_for_signals();

    int read_fd = -1;
    std::thread waiter;
};

} // namespace veltra_cli
