/*
 * Runs a program as a child process with chosen arguments, environment and input, and collects its
 * output, error text and exit status. Both constructors go through spawn, which leaves the read
 * ends of two pipes and the process id in the object. Waiting first drains those pipes, then reaps
 * the child; the destructor kills and reaps whatever still runs. Helpers build shell commands that
 * redirect the program's output, for instance into a pipe nobody reads.
 */
#include "cli/cli_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace cli_test {

namespace {

// Starts from this process's own environment and lets env win: a value replaces or adds an entry,
// an empty optional removes it. Splitting at the first equals sign keeps later ones in the value,
// so "A=b=c" gives the name A and the value "b=c".
std::vector<std::string> merged_environment(const cli_process::environment& env) {
    std::map<std::string, std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto equals = entry.find('=');
        if (equals != std::string::npos) {
            entries[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : env) {
        if (value) {
            entries[name] = *value;
        } else {
            entries.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : entries) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The pointers refer into texts, which must outlive them and stay unchanged. The closing null ends
// the list, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

std::string cli_path() {
    return VELTRA_CLI;
}

std::vector<std::string> redirected(const std::string& redirection,
                                    const std::vector<std::string>& args) {
    // The program's path becomes $0 and args become "$@", so they need no quoting; only the
    // redirection is parsed by the shell. Through exec the program takes over the shell's process
    // id, so signals and the exit status are its own.
    std::vector<std::string> command{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection,
                                     cli_path()};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

pipe_without_reader::pipe_without_reader() {
    int fds[2];
    // Not closed on exec: the shell that starts the program must find it to redirect to it.
    if (::pipe(fds) == 0) {
        ::close(fds[0]);
        write_fd_ = fds[1];
    }
}

pipe_without_reader::~pipe_without_reader() {
    if (write_fd_ >= 0) {
        ::close(write_fd_);
    }
}

std::string pipe_without_reader::redirection() const {
    // With descriptor 7 this gives ">&7", sending standard output into the pipe whose read end is
    // closed.
    return ">&" + std::to_string(write_fd_);
}

std::string redirection_of(const unwritable_output& output, const pipe_without_reader& pipe) {
    // An empty redirection in the entry selects the pipe without a reader.
    return *output.redirection != '\0' ? output.redirection : pipe.redirection();
}

cli_process::cli_process(const std::vector<std::string>& args, const environment& env,
                         const std::string& input) {
    int in[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input, which would
    // stop it from ever seeing the end of that input.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return;
    }
    spawn(args, env, in[0]);
    ::close(in[0]);
    // Inputs are small: they fit the pipe, so writing them whole cannot block.
    if (!input.empty()) {
        [[maybe_unused]] const auto written = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
}

cli_process::cli_process(const std::vector<std::string>& args, const environment& env,
                         int input_fd) {
    // The descriptor stays the caller's; spawn only duplicates it.
    spawn(args, env, input_fd);
}

void cli_process::spawn(const std::vector<std::string>& args, const environment& env,
                        int input_fd) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made by dup2 do not carry close-on-exec, so the child keeps just these three
    // of the pipe ends.
    posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> argv_texts = args;
    std::vector<std::string> env_texts = merged_environment(env);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    // No search along PATH takes place, so args must not be empty and its first entry must be a
    // path.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now, so reading ends once the child side has closed
    // its own. After a failed start both streams end at once.
    out_fd_ = out[0];
    err_fd_ = err[0];
}

cli_process::~cli_process() {
    // The check matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (const int fd : {out_fd_, err_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void cli_process::signal(int signal_number) {
    if (pid_ > 0) {
        ::kill(pid_, signal_number);
    }
}

// Reads what is there until both streams end or the deadline passes; false at the deadline.
bool cli_process::drain(std::chrono::steady_clock::time_point deadline) {
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        // Rounds down to whole milliseconds, so less than one left counts as the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Both streams are watched together, so a child blocked on one full pipe cannot stall the
        // reading of the other. Poll skips negative descriptors, which is how a finished stream
        // drops out.
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
        int* targets[2] = {&out_fd_, &err_fd_};
        std::string* texts[2] = {&out_, &err_};
        for (int i = 0; i < 2; ++i) {
            // An interrupted poll leaves revents at zero, so both streams are skipped and the loop
            // tries again. A hang-up still leads to a read, as buffered data may remain.
            if (*targets[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char block[4096];
            const auto n = ::read(*targets[i], block, sizeof block);
            if (n > 0) {
                texts[i]->append(block, static_cast<std::size_t>(n));
            } else {
                ::close(*targets[i]);
                *targets[i] = -1;
            }
        }
    }
    return true;
}

std::optional<int> cli_process::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The result is not needed: even at the deadline the loop below checks the child once, so one
    // that exited while a descendant holds its output open is still reported.
    drain(deadline);
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the number may be reused; clearing it keeps signal and the destructor
            // away from a stranger.
            pid_ = -1;
            // An exit with 3 gives 3, while death by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is left running after a timeout, so wait may be called again.
    return std::nullopt;
}

} // namespace cli_test
