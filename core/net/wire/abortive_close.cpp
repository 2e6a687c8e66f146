#include "net/wire/abortive_close.hpp"

#include <sys/socket.h>

namespace QTX::io {

void make_close_abortive(int descriptor) noexcept {
    const ::linger reset{1, 0};
    // Failing, the close stays orderly: the peer still ends, only later.
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

} // namespace QTX::io
