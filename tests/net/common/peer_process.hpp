#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace QTX::test {

// A peer program run for a test (Debian's python3, a browser), its standard output read through
// a pipe. Every wait is bounded; a peer still running when the object goes is killed.
class peer_process {
public:
    explicit peer_process(const std::vector<std::string>& argv);
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;
    ~peer_process();

    bool running() const { return pid_ > 0; }
    // The next line of output (without its line feed); none when the peer ends or the time is up.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Waits for the peer to end, collecting the rest of its output; the exit status, or none
    // (and the peer killed) when the time is up.
    std::optional<int> wait(std::chrono::milliseconds limit);
    const std::string& output() const { return output_; }

private:
    bool read_some(std::chrono::steady_clock::time_point deadline);
    void kill_peer();

    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::string output_;
};

// The folder of the net test data (peer scripts).
std::string net_data(const std::string& name);

} // namespace QTX::test
