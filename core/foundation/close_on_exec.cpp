/*
 * Adds FD_CLOEXEC to the flags a descriptor already has, writing only when it is missing.
 */
#include "foundation/close_on_exec.hpp"

#include <fcntl.h>

namespace QTX::veltra {

bool close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 &&
           ((flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

} // namespace QTX::veltra
