#pragma once

// Room for many open descriptors, for tests that hold hundreds of connections at once.

#include <sys/resource.h>

namespace test_support {

// Raises this process's soft limit on open descriptors to its hard limit: a normal user's soft
// limit is often 1,024 though the hard one allows far more. Restored when the object goes.
class descriptors_raised {
public:
    descriptors_raised() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            return;
        }
        rlimit raised = saved_;
        raised.rlim_cur = saved_.rlim_max;
        in_force_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 ? raised.rlim_cur : saved_.rlim_cur;
    }
    ~descriptors_raised() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    descriptors_raised(const descriptors_raised&) = delete;
    descriptors_raised& operator=(const descriptors_raised&) = delete;
    // How many descriptors the process may now hold.
    rlim_t in_force() const { return in_force_; }

private:
    rlimit saved_{};
    rlim_t in_force_ = 0;
};

} // namespace test_support
