#pragma once

namespace QTX::io {

// Makes the coming close of a TCP socket abortive (a reset, SO_LINGER 0): the kernel drops at
// once what it still holds for the peer, instead of keeping it until a peer that stopped reading
// closes. For a peer ended for being behind; one that ends in order keeps the orderly close.
void make_close_abortive(int descriptor) noexcept;

} // namespace QTX::io
