/*
 * Reads a descriptor's two addresses straight into the storage of the endpoints.
 */
#include "net/wire/socket_ends.hpp"

#include <sys/socket.h>

namespace QTX::io {

std::optional<socket_ends> ends_of(int descriptor) {
    socket_ends ends;
    // Each size goes in as the room available and comes back as the address length, which resize
    // then applies.
    auto own_size = static_cast<socklen_t>(ends.own.capacity());
    auto peer_size = static_cast<socklen_t>(ends.peer.capacity());
    if (::getsockname(descriptor, ends.own.data(), &own_size) != 0 ||
        ::getpeername(descriptor, ends.peer.data(), &peer_size) != 0) {
        return std::nullopt;
    }
    ends.own.resize(own_size);
    ends.peer.resize(peer_size);
    return ends;
}

} // namespace QTX::io
