#pragma once

// A process id that no process holds any more, for tests of what the leftovers of processes that
// died become.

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

} // namespace test_support
