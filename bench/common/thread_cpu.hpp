#pragma once

#include <ctime>

namespace QTX::bench {

// CPU time the calling thread has used, in seconds; read on the thread being measured.
inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace QTX::bench
