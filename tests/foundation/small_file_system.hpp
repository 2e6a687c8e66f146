#pragma once

// A file system that fills up, for tests of what writes that find no room leave behind: a small
// tmpfs mounted in a child process's own mount namespace, so that nothing outside it sees the
// mount and nothing is left mounted whatever becomes of the test.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// What a body run on the small file system came to.
struct small_file_system_run {
    // False when no file system could be mounted here (no privilege, no namespaces); `text`
    // then says why.
    bool mounted = false;
    // What the body returned: empty when all it checked held, else what did not.
    std::string text;
};

namespace detail {

inline void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// The child's side: mounts, runs the body, reports through `out` ("M" + the body's text, or
// "U" + why nothing was mounted) and ends.
[[noreturn]] inline void run_mounted(int out, const std::filesystem::path& folder,
                                     std::size_t bytes, const std::function<std::string()>& body) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        write_all(out, std::string("Uno file system of its own can be mounted here: ") +
                           std::strerror(errno));
        ::_exit(0);
    }
    std::string text;
    try {
        text = body();
    } catch (const std::exception& e) {
        text = std::string("the body threw: ") + e.what();
    }
    write_all(out, "M" + text);
    ::_exit(0);
}

} // namespace detail

// Runs `body` in a child process in whose own mount namespace `folder` (which must exist) is an
// empty tmpfs of `bytes` bytes; everything else looks as it does to the caller, so the body can
// leave what it made outside the folder for the test to read. `folder` is a fresh empty one of
// the test's own: the mount hides what lies under it, which in the temporary folder itself may
// be the build tree. Waits for the child at most
// `bound`, then ends it.
inline small_file_system_run
on_small_file_system(const std::filesystem::path& folder, std::size_t bytes,
                     const std::function<std::string()>& body,
                     std::chrono::seconds bound = std::chrono::seconds(120)) {
    small_file_system_run run;
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        run.text = std::string("no pipe: ") + std::strerror(errno);
        return run;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        run.text = std::string("no child process: ") + std::strerror(errno);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return run;
    }
    if (child == 0) {
        ::close(pipe_ends[0]);
        detail::run_mounted(pipe_ends[1], folder, bytes, body);
    }
    ::close(pipe_ends[1]);
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pipe_ends[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (n > 0) {
            report.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ended = true;
        }
    }
    ::close(pipe_ends[0]);
    if (!ended) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (report.empty()) {
        run.mounted = true;
        run.text = ended ? "the child said nothing" : "the child did not end in time";
        return run;
    }
    run.mounted = report.front() == 'M';
    run.text = report.substr(1);
    return run;
}

// Fills the file system `file` lies on with a file of that name until no byte more fits.
inline bool fill_up(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    out.close();
    // What the stream held back when the disk filled: a byte at a time, until none fits.
    std::ofstream more(file, std::ios::binary | std::ios::app);
    while (more.put('f') && more.flush()) {
    }
    return std::filesystem::exists(file);
}

} // namespace test_support
