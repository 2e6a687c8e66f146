/*
 * Converts between the configuration held in memory and the raw block exchanged with the device.
 * Both decoders check the block before taking the name and values from it, while the encoders
 * start from a zeroed block and fill in fields at fixed offsets. The C01 variants share those
 * helpers and differ in allowing a single set and in their checksum, which has to be computed
 * after every byte it covers is in place. Nothing here touches the port or keeps state between
 * calls.
 */
#include "devices/serial/client_record.hpp"

#include "devices/records/imu_checksum.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace QTX::usb::record {

namespace {

constexpr std::size_t record_size_c01 = 128;
constexpr std::size_t length_offset = 16;
constexpr std::size_t values_offset = 20;
constexpr std::size_t checksum_offset_c01 = 124;
constexpr std::uint32_t bytes_per_value = sizeof(float);
// 25 values of 4 bytes make 100, so a valid length field reads 100 or 200. A second set then
// starts at offset 120 and ends before 220, inside the block.
constexpr auto one_set = static_cast<std::uint32_t>(Client::values_per_set * bytes_per_value);

std::uint32_t get_u32(const std::vector<char>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast through unsigned char stops a byte such as 0xF0 from sign-extending and setting
        // all the higher bits.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i]))
                 << (8 * i);
    }
    return value;
}

void put_u32(std::vector<char>& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

std::vector<float> get_floats(const std::vector<char>& bytes, std::size_t offset) {
    std::vector<float> values(Client::values_per_set);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = std::bit_cast<float>(get_u32(bytes, offset + i * bytes_per_value));
    }
    return values;
}

// A partial set is no set: its place stays zero.
void put_floats(std::vector<char>& bytes, std::size_t offset, const std::vector<float>& values) {
    if (values.size() != Client::values_per_set) {
        return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        put_u32(bytes, offset + i * bytes_per_value, std::bit_cast<std::uint32_t>(values[i]));
    }
}

// Covers bytes 0 to 123, so any later change to the name, length or values makes the stored
// checksum stale.
void put_checksum_c01(std::vector<char>& block) {
    put_u32(block, checksum_offset_c01, utility::crc32(block.data(), checksum_offset_c01));
}

std::vector<char> block_with_name(const std::string& name_field) {
    std::vector<char> block(serial_record_size, '\0');
    // A longer name is cut at 16 bytes, and one of exactly 16 leaves no terminating NUL in the
    // field.
    std::copy_n(name_field.begin(), std::min(name_field.size(), serial_name_field_size),
                block.begin());
    return block;
}

void take_name_and_values(const std::vector<char>& block, Client::Configuration& configuration) {
    // All 16 bytes are kept, so the string includes any NUL padding and its size is no guide to
    // the name's length.
    configuration.name.assign(block.begin(), block.begin() + serial_name_field_size);
    configuration.values = get_floats(block, values_offset);
}

} // namespace

bool decode(const std::vector<char>& block, Client::Configuration& configuration) {
    configuration = Client::Configuration();
    if (block.size() != serial_record_size) {
        return false;
    }
    const std::uint32_t length = get_u32(block, length_offset);
    if (length != one_set && length != 2 * one_set) {
        return false;
    }
    take_name_and_values(block, configuration);
    if (length == 2 * one_set) {
        configuration.default_values = get_floats(block, values_offset + one_set);
    } else {
        configuration.default_values.clear();
    }
    return true;
}

bool decode_c01(const std::vector<char>& block, Client::Configuration& configuration) {
    configuration = Client::Configuration();
    // The size test must come first, since get_u32 does no bounds check of its own.
    if (block.size() != serial_record_size || get_u32(block, length_offset) != one_set) {
        return false;
    }
    // The checksum exists to catch a damaged record; a damaged calibration is not taken.
    if (get_u32(block, checksum_offset_c01) != utility::crc32(block.data(), checksum_offset_c01)) {
        return false;
    }
    take_name_and_values(block, configuration);
    configuration.default_values.clear();
    return true;
}

std::vector<char> encode(const std::string& name_field, const Client::Configuration& configuration,
                         bool with_defaults) {
    std::vector<char> block = block_with_name(name_field);
    // The length follows the flag, not the lists: with defaults requested but incomplete it still
    // says 200, and decode reads that set back as 25 zeros.
    put_u32(block, length_offset, with_defaults ? 2 * one_set : one_set);
    put_floats(block, values_offset, configuration.values);
    if (with_defaults) {
        put_floats(block, values_offset + one_set, configuration.default_values);
    }
    return block;
}

std::vector<char> encode_c01(const std::string& name_field,
                             const Client::Configuration& configuration) {
    std::vector<char> block = block_with_name(name_field);
    put_u32(block, length_offset, one_set);
    put_floats(block, values_offset, configuration.values);
    put_checksum_c01(block);
    // The record is 128 bytes; the device takes a whole block, the rest zero.
    std::fill(block.begin() + record_size_c01, block.end(), '\0');
    return block;
}

// The length field stays 0, so both decoders reject such a block, even with a matching C01
// checksum.
std::vector<char> name_only(const std::string& name, bool c01) {
    std::vector<char> block = block_with_name(name);
    if (c01) {
        put_checksum_c01(block);
    }
    return block;
}

} // namespace QTX::usb::record
