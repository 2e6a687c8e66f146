/*
 * Asks the kernel for a socket's send backlog with one ioctl.
 */
#include "net/wire/send_queue.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace QTX::io {

std::optional<std::size_t> kernel_send_queue(int descriptor) {
    int queued = 0;
    // A negative count would turn huge in the unsigned cast.
    if (::ioctl(descriptor, SIOCOUTQ, &queued) != 0 || queued < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(queued);
}

} // namespace QTX::io
