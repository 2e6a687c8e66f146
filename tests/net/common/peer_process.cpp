/*
 * Starts a program with its standard output on a pipe and reads that pipe under deadlines.
 * read_some is the one place that takes bytes in: it feeds both the buffer read_line cuts lines
 * from and the full record of the output. A pid_ or out_ of -1 means no peer or no pipe, and the
 * other methods test for that before acting.
 */
#include "net/common/peer_process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace QTX::test {

peer_process::peer_process(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so the peer keeps its standard output while both
    // original pipe ends close in it.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument must be the program's path.
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
}

peer_process::~peer_process() {
    kill_peer();
    if (out_ >= 0) {
        ::close(out_);
    }
}

void peer_process::kill_peer() {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool peer_process::read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) {
        return false;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char chunk[4096];
    const auto n = ::read(out_, chunk, sizeof chunk);
    // After the end or an error, out_ is -1 and later calls return false at once.
    if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    output_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> peer_process::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // With "a\nb" pending, "a" is returned and "b" waits for its line feed. A last line
        // without one is found only in output_.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            auto line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (!read_some(deadline)) {
            return std::nullopt;
        }
    }
}

std::optional<int> peer_process::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The output is drained first, since a peer blocked on a full pipe could not exit.
    while (out_ >= 0 && read_some(deadline)) {
    }
    while (pid_ > 0) {
        int status = 0;
        const auto done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // Death by a signal gives 128 plus its number, as shells do: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_peer();
    return std::nullopt;
}

std::string net_data(const std::string& name) {
    return std::string(VELTRA_TEST_DATA_DIR) + "/net/" + name;
}

} // namespace QTX::test
