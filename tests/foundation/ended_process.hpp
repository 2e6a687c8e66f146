#pragma once

// A process id that no process holds any more, for tests of what the leftovers of processes that
// died become.

#include <fstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// A process that has ended: a child that exits at once, reaped.
inline pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Whether the process is gone or only waits to be reaped by whoever adopted it.
inline bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    const auto state = text.rfind(") ");
    return state != std::string::npos && state + 2 < text.size() &&
           (text[state + 2] == 'Z' || text[state + 2] == 'X');
}

} // namespace test_support
