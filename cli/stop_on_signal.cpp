/*
 * Turns signals into bytes in a pipe, so that ordinary threads and not the handler run the stop
 * and force actions. One thread reads the pipe: the first record starts the stop action on another
 * thread, then a second record or the end of the time limit leads to the force action. The
 * destructor ends the reader with a zero byte before it closes the pipe. A handler receives no
 * context, so the writing end and the stop action are shared variables that serve one object at a
 * time.
 */
#include "stop_on_signal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace veltra_cli {

namespace {

constexpr int kRoutedSignals[] = {SIGHUP, SIGINT, SIGTERM};
// The byte that ends the waiting thread; a signal is recorded as its number, never 0.
constexpr char kEndOfRun = 0;

// The process-wide stop action; set while the core runs.
std::function<void()> stop_action;
// The pipe's writing end, read by the handler on whichever thread the signal lands.
std::atomic<int> signal_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_signal(int signal_number) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const int fd = signal_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char record = static_cast<char>(signal_number);
        [[maybe_unused]] const auto written = ::write(fd, &record, 1);
    }
    errno = saved;
}

void set_handler(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Interrupted calls such as read resume by themselves. poll is not restarted by this flag, so
    // next_record handles EINTR itself.
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
}

} // namespace

stop_on_signal::stop_on_signal(std::function<void()> stop, std::function<void(forced)> force,
                               std::chrono::milliseconds deadline)
    : force_(std::move(force)), deadline_(deadline) {
    stop_action = std::move(stop);
    set_handler(SIGPIPE, SIG_IGN);
    set_handler(SIGCHLD, SIG_IGN);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    read_fd = fds[0];
    signal_fd.store(fds[1]);
    waiter = std::thread([this] { wait_for_signals(); });
    // The handlers come last, when the pipe and its reader exist, so a signal caught from here on
    // has somewhere to go.
    for (const int signal_number : kRoutedSignals) {
        set_handler(signal_number, record_signal);
    }
}

stop_on_signal::~stop_on_signal() {
    for (const int signal_number : kRoutedSignals) {
        set_handler(signal_number, SIG_DFL);
    }
    const int write_fd = signal_fd.exchange(-1);
    if (write_fd >= 0) {
        const char end = kEndOfRun;
        // Losing this byte to an interruption would leave the waiter blocked and the join below
        // hanging.
        while (::write(write_fd, &end, 1) < 0 && errno == EINTR) {
        }
    }
    // The waiter is joined first because it is the thread that assigns stopper.
    if (waiter.joinable()) {
        waiter.join();
    }
    // The run has ended, so the stop it waited for has returned or is about to.
    if (stopper.joinable()) {
        stopper.join();
    }
    if (write_fd >= 0) {
        ::close(write_fd);
    }
    if (read_fd >= 0) {
        ::close(read_fd);
    }
    stop_action = nullptr;
}

int stop_on_signal::next_record(std::chrono::milliseconds limit) const {
    const auto due = std::chrono::steady_clock::now() + limit;
    while (true) {
        int timeout = -1;
        if (limit.count() >= 0) {
            // Rounding up keeps a remaining 0.4 ms from becoming 0 and ending the wait early. The
            // clamp matters because poll takes a negative timeout as no limit. After an
            // interruption 2 s into a 5 s limit, the next poll gets about 3 s.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                due - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        pollfd readable{read_fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, timeout);
        if (ready == 0) {
            return -1;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return kEndOfRun;
        }
        char record = kEndOfRun;
        const auto n = ::read(read_fd, &record, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == 1 ? record : kEndOfRun;
    }
}

void stop_on_signal::wait_for_signals() {
    if (next_record(std::chrono::milliseconds(-1)) == kEndOfRun) {
        return;
    }
    if (stop_action) {
        stopper = std::thread(stop_action);
    }
    const int next = next_record(deadline_);
    // Zero means the object was destroyed in time, or the pipe could not be read, and nothing is
    // forced.
    if (next != kEndOfRun && force_) {
        force_(next < 0 ? forced::deadline : forced::second_signal);
    }
}

} // namespace veltra_cli
