#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

// The length-prefixed framing of the plain TCP links: a 4-byte big-endian payload length, then
// the payload. Nothing else: no marker, no checksum.
namespace QTX::io {

inline constexpr std::size_t kMessageHeaderSize = 4;
inline constexpr std::uint64_t kMaxFramedPayload = 0xffffffffu;
// What a reader accepts by default before it sizes anything: a larger announced length is a
// broken or hostile peer, and the link is dropped.
inline constexpr std::uint32_t kDefaultMaxMessageSize = 64u << 20;

namespace detail {

inline void store_length(std::uint32_t length, char* out) {
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
}

inline std::uint32_t load_length(const char* in) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Writes the framed message into `out`, replacing what it held. A range too long for the length
// field leaves `out` exactly as it was.
template <typename InputIt> void copy_message(InputIt first, InputIt last, std::vector<char>& out) {
    const auto size = static_cast<std::uint64_t>(std::distance(first, last));
    if (size > kMaxFramedPayload) {
        return;
    }
    out.resize(kMessageHeaderSize + size);
    store_length(static_cast<std::uint32_t>(size), out.data());
    std::copy(first, last, out.begin() + kMessageHeaderSize);
}

// A new framed message; empty (not even a length) when the range is too long to frame.
template <typename InputIt> std::vector<char> make_message(InputIt first, InputIt last) {
    std::vector<char> out;
    copy_message(first, last, out);
    return out;
}

} // namespace detail
} // namespace QTX::io
