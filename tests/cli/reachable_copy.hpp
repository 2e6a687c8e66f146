#pragma once

#include "cli/cli_process.hpp"

#include <filesystem>
#include <string>

namespace cli_test {

// The program where another user of the machine can start it: a copy of it, its core library
// and the syslog stand-in in a folder of their own that every user may enter. The build tree
// may lie where others cannot reach it (a clone in root's home, of mode 0700), and a program
// started from there ends before its first line, unable to load its library. Removed when the
// object goes.
class reachable_copy {
public:
    reachable_copy();
    ~reachable_copy();
    reachable_copy(const reachable_copy&) = delete;
    reachable_copy& operator=(const reachable_copy&) = delete;

    // Empty when the copy could not be made (why() says why).
    const std::string& program() const { return program_; }
    const std::string& why() const { return why_; }
    // What the copy's start needs: its library first on the search path, the stand-in preloaded.
    cli_process::environment environment() const;

private:
    std::filesystem::path folder_;
    std::string program_;
    std::string why_;
};

} // namespace cli_test
