#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cli_test {

// veltra-cli (or another program) run as a child with its standard input given and its standard
// output and error collected apart. Every wait is bounded; a child still running when the object
// goes is killed.
class cli_process {
public:
    // Environment entries replace the inherited ones; an entry without a value removes one.
    using environment = std::map<std::string, std::optional<std::string>>;

    cli_process(const std::vector<std::string>& args, const environment& env = {},
                const std::string& input = "");
    // With standard input read from the descriptor given (a terminal's, say) instead of a pipe.
    cli_process(const std::vector<std::string>& args, const environment& env, int input_fd);
    ~cli_process();
    cli_process(const cli_process&) = delete;
    cli_process& operator=(const cli_process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int signal_number);
    // The exit code (128 + the signal for a child ended by one), or none when the time ran out
    // (the child is killed then).
    std::optional<int> wait(std::chrono::milliseconds limit);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void spawn(const std::vector<std::string>& args, const environment& env, int input_fd);
    bool drain(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// The path of the program under test.
std::string cli_path();

// A pipe whose reading end is gone: a program whose output is its writing end finds every write
// refused, as when the reader of a pipeline has ended. The writing end stays open, and is
// inherited, until the object goes.
class pipe_without_reader {
public:
    pipe_without_reader();
    ~pipe_without_reader();
    pipe_without_reader(const pipe_without_reader&) = delete;
    pipe_without_reader& operator=(const pipe_without_reader&) = delete;

    // The shell's redirection of standard output to the pipe (">&N").
    std::string redirection() const;

private:
    int write_fd_ = -1;
};

// A standard output no write reaches and the cause its failed write reports: a full disk, a
// closed stream, and (no redirection given) a pipe whose reader has gone.
struct unwritable_output {
    const char* redirection;
    const char* cause;
};
inline constexpr unwritable_output kUnwritableOutputs[] = {
    {">/dev/full", "No space left on device"},
    {">&-", "Bad file descriptor"},
    {"", "Broken pipe"},
};

// The shell's redirection of standard output for the case: its own, else to the pipe.
std::string redirection_of(const unwritable_output& output, const pipe_without_reader& pipe);

// The program under test started by a shell with the redirection given (">&-", "<&-"), as a
// user's script would start it with a stream closed or sent elsewhere.
std::vector<std::string> redirected(const std::string& redirection,
                                    const std::vector<std::string>& args);

} // namespace cli_test
