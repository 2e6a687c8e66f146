#include "devices/records/imu_checksum.hpp"

#include <zlib.h>

namespace QTX::usb::utility {

std::uint32_t crc32(const void* data, std::size_t size) noexcept {
    // zlib's CRC-32 is the standard one; its tables are built once and shared.
    const auto* bytes = static_cast<const Bytef*>(data);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const auto chunk = static_cast<uInt>(size > 0x40000000u ? 0x40000000u : size);
        crc = ::crc32(crc, bytes, chunk);
        bytes += chunk;
        size -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

} // namespace QTX::usb::utility
