#pragma once

#include <cstddef>
#include <optional>

namespace QTX::io {

// Bytes the kernel still holds for the peer of a TCP socket: not sent yet, or sent and not
// acknowledged. A fall means the peer is reading, even while the kernel takes no new bytes from
// us. None when the descriptor cannot tell.
std::optional<std::size_t> kernel_send_queue(int descriptor);

} // namespace QTX::io
