#pragma once

// Whether the peer of a connected TCP socket is still there to take what it asked for.
namespace QTX::io {

// The peer has left for good: it reset the connection, or it closed and its socket, on this
// machine, belongs to no program any more. A peer that only shut its sending side (a half-close)
// still waits for its reply, and so does, as far as can be told, one on another machine that
// closed. A look costs a poll, and a lookup of the peer's socket only once it has closed.
bool peer_left(int descriptor);

} // namespace QTX::io
