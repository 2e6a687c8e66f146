#pragma once

// The checksum of device and sensor configuration images: the standard CRC-32 (reflected
// polynomial 0x04C11DB7, initial value and final XOR 0xFFFFFFFF).

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace QTX::usb::utility {

// CRC-32 of a byte range.
std::uint32_t crc32(const void* data, std::size_t size) noexcept;

// The CRC-32 of every byte of an EEPROM image before its trailing checksum word, as the signed
// word the image stores.
template <typename Record> int make_checksum(const Record& record) noexcept {
    static_assert(std::is_trivially_copyable_v<Record>);
    static_assert(sizeof(record.checksum) == 4 &&
                  offsetof(Record, checksum) == sizeof(Record) - sizeof(record.checksum));
    return static_cast<int>(crc32(&record, offsetof(Record, checksum)));
}

} // namespace QTX::usb::utility
