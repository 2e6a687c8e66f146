#include "net/wire/peer_left.hpp"

#include "net/wire/sock_diag.hpp"
#include "net/wire/socket_ends.hpp"

#include <poll.h>

namespace QTX::io {

bool peer_left(int descriptor) {
    pollfd look{descriptor, POLLRDHUP, 0};
    if (::poll(&look, 1, 0) <= 0) {
        return false;
    }
    // Reset, or a descriptor that is no connection any more.
    if ((look.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return true;
    }
    if ((look.revents & POLLRDHUP) == 0) {
        return false;
    }
    // It sent its end: a close, or a half-close of a peer that still reads. Its socket tells.
    const auto ends = ends_of(descriptor);
    if (!ends) {
        return true;
    }
    // The kernel files the peer's socket under its own family, ends unmapped.
    const auto found = find_tcp_socket({unmapped(ends->peer.address()), ends->peer.port()},
                                       {unmapped(ends->own.address()), ends->own.port()}, false);
    return found && found->inode == 0;
}

} // namespace QTX::io
