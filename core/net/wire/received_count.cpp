/*
 * Takes the received total out of TCP_INFO as raw bytes, at a fixed offset.
 */
#include "net/wire/received_count.hpp"

#include <array>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace QTX::io {

// The offset adds up as 100 + 4 + 24 = 128.
static_assert(kTcpInfoReceivedAt == offsetof(tcp_info, tcpi_total_retrans) + 4 + 3 * 8);

std::optional<std::uint64_t> kernel_bytes_received(int descriptor) {
    std::array<char, 256> info{};
    auto size = static_cast<socklen_t>(info.size());
    // The kernel writes back the length it filled; under 136 bytes, the count is incomplete.
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, info.data(), &size) != 0 ||
        size < kTcpInfoReceivedAt + sizeof(std::uint64_t)) {
        return std::nullopt;
    }
    std::uint64_t received = 0;
    std::memcpy(&received, info.data() + kTcpInfoReceivedAt, sizeof received);
    return received;
}

} // namespace QTX::io
