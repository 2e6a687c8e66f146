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

// Whether the scan goes on: its deadline has not passed and nobody asked it to stop.
struct scan_wait {
    steady::time_point deadline;
    const std::function<bool()>& keep_waiting;

    bool goes_on() const { return steady::now() < deadline && (!keep_waiting || keep_waiting()); }
    // How long one wait may last before the next look.
    int poll_timeout() const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, check_interval.count()));
    }
};

class spawn_attributes {
public:
    spawn_attributes() : valid_(posix_spawnattr_init(&attributes_) == 0) {}
    ~spawn_attributes() {
        if (valid_) {
            posix_spawnattr_destroy(&attributes_);
        }
    }
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;

    // The tool leads a process group of its own, so whatever it starts is ended with it.
    bool own_group() {
        return valid_ && posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP) == 0 &&
               posix_spawnattr_setpgroup(&attributes_, 0) == 0;
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool valid_;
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
    spawn_attributes attributes;
    pid_t pid = -1;
    if (attributes.own_group() &&
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO) == 0) {
        char sudo[] = "sudo";
        char no_prompt[] = "-n";
        char tool[] = "/usr/sbin/iw";
        char interface[] = "wlan0";
        char command[] = "scan";
        char* argv[] = {sudo, no_prompt, tool, interface, command, nullptr};
        if (posix_spawnp(&pid, "sudo", &actions, attributes.get(), argv, environ) != 0) {
            pid = -1;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) {
        output.reset(read_end.release());
    }
    return pid;
}

// Reads everything the tool writes until it closes its output; false when the wait ends first
// or the output grows past any real scan.
bool read_all(int fd, const scan_wait& wait, std::string& out) {
    char buffer[4096];
    for (;;) {
        if (!wait.goes_on()) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait.poll_timeout());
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

// Asks the tool's group to stop, then makes sure: a member that outlives the tool (sudo's
// child, or anything the tool left running) is killed once the tool is gone. The group's id
// stays taken while any member lives, so it names no stranger.
void stop_tool(pid_t pid) {
    ::kill(-pid, SIGTERM);
    const auto give_up = steady::now() + std::chrono::seconds(1);
    while (!reaped(pid, WNOHANG)) {
        if (steady::now() >= give_up) {
            ::kill(-pid, SIGKILL);
            reaped(pid, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
}

} // namespace

std::vector<scan_info> scan_within(std::chrono::milliseconds limit,
                                   const std::function<bool()>& keep_waiting) {
    const scan_wait wait{steady::now() + limit, keep_waiting};
    file_descriptor output;
    const pid_t pid = start_tool(output);
    if (pid <= 0) {
        return {};
    }
    std::string text;
    const bool complete = read_all(output.get(), wait, text);
    output.reset();
    // The tool normally exits as it closes its output; one that lingers is stopped at the
    // deadline like one that never finishes.
    bool gone = reaped(pid, WNOHANG);
    while (complete && !gone && wait.goes_on()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = reaped(pid, WNOHANG);
    }
    if (!gone) {
        stop_tool(pid);
    }
    return complete ? parse_scan_output(text) : std::vector<scan_info>{};
}

} // namespace detail

std::vector<scan_info> scan(const std::function<bool()>& keep_waiting) {
    return detail::scan_within(detail::scan_time_limit, keep_waiting);
}

} // namespace QTX::zeroconf::wifi
