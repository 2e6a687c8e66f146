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

} // namespace cli_test
