#include "net/wifi/wifi_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace QTX::zeroconf::wifi {

namespace detail {

namespace {

using steady = std::chrono::steady_clock;

// A scan of a crowded band is some tens of kilobytes; anything near this is not the tool.
constexpr std::size_t output_limit = 4 * 1024 * 1024;

class file_descriptor {
public:
    explicit file_descriptor(int fd = -1) : fd_(fd) {}
    ~file_descriptor() { reset(); }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// Starts the tool with its standard output on a pipe and nothing on its standard input. The
// command is a fixed argument list run without a shell; "-n" makes sudo fail rather than wait
// for a password nobody will type.
pid_t start_tool(file_descriptor& output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    file_descriptor read_end(fds[0]);
    file_descriptor write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    pid_t pid = -1;
    if (posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO) == 0) {
        char sudo[] = "sudo";
        char no_prompt[] = "-n";
        char tool[] = "/usr/sbin/iw";
        char interface[] = "wlan0";
        char command[] = "scan";
        char* argv[] = {sudo, no_prompt, tool, interface, command, nullptr};
        if (posix_spawnp(&pid, "sudo", &actions, nullptr, argv, environ) != 0) {
            pid = -1;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) {
        output.reset(read_end.release());
    }
    return pid;
}

// Reads everything the tool writes until it closes its output; false when the deadline passes
// first or the output grows past any real scan.
bool read_all(int fd, steady::time_point deadline, std::string& out) {
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > output_limit) {
            return false;
        }
    }
}

// With SIGCHLD ignored the child is reaped by the system and waitpid reports no child: either
// way it is gone.
bool reaped(pid_t pid, int options) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, options);
        if (r == pid || (r < 0 && errno != EINTR)) {
            return true;
        }
        if (r == 0) {
            return false;
        }
    }
}

// Asks the tool to stop (sudo passes the signal on), then makes sure.
void stop_tool(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto give_up = steady::now() + std::chrono::seconds(1);
    while (!reaped(pid, WNOHANG)) {
        if (steady::now() >= give_up) {
            ::kill(pid, SIGKILL);
            reaped(pid, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

std::vector<scan_info> scan_within(std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    file_descriptor output;
    const pid_t pid = start_tool(output);
    if (pid <= 0) {
        return {};
    }
    std::string text;
    const bool complete = read_all(output.get(), deadline, text);
    output.reset();
    // The tool normally exits as it closes its output; one that lingers is stopped at the
    // deadline like one that never finishes.
    bool gone = reaped(pid, WNOHANG);
    while (complete && !gone && steady::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = reaped(pid, WNOHANG);
    }
    if (!gone) {
        stop_tool(pid);
    }
    return complete ? parse_scan_output(text) : std::vector<scan_info>{};
}

} // namespace detail

std::vector<scan_info> scan() {
    return detail::scan_within(detail::scan_time_limit);
}

} // namespace QTX::zeroconf::wifi
