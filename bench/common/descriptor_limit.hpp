#pragma once

#include <sys/resource.h>

namespace QTX::bench {

// Thousands of clients and their server ends need more descriptors than a shell's soft limit.
inline void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace QTX::bench
