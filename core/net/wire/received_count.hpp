#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace QTX::io {

// Where the kernel's TCP information holds the bytes a socket received in all. The C library's
// structure stops short of it (before the pacing rates and the bytes acknowledged); the kernel's
// only ever grows at its end, so the place is fixed.
inline constexpr std::size_t kTcpInfoReceivedAt = 128;

// The bytes a TCP socket of ours received from its peer in all, read or not: a request that
// stopped coming shows as a count that stands still, whatever a read in progress has taken of it.
// None when the kernel does not say.
std::optional<std::uint64_t> kernel_bytes_received(int descriptor);

} // namespace QTX::io
