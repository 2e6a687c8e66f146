#pragma once

#include "devices/records/imu_types.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

// The take stream file: a 128-byte header, one record per node, then frames of float32 values.
// Every field is little-endian; so is every target the system runs on, and the records are copied
// to and from the file as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace QTX::veltra::take::stream {

inline constexpr std::size_t kHeaderSize = sizeof(imu_measurement_stream_t);
// The stream version this system writes; older streams have short node records.
inline constexpr std::int32_t kVersion = 4;
inline constexpr std::int32_t kLastShortRecordVersion = 3;
inline constexpr std::size_t kNodeRecordSize = 32;
inline constexpr std::size_t kShortNodeRecordSize = 8;
// The reserved word a short record reads as.
inline constexpr std::uint32_t kShortRecordReserved = 0x0FFFFFFF;
inline constexpr std::size_t kUuidSize = 16;

// The header's fields past the magic bytes, as the file holds them.
struct header_fields {
    std::int32_t version = 0;
    std::uint8_t uuid[kUuidSize] = {};
    std::uint32_t num_node = 0;
    std::uint32_t frame_stride = 0;
    std::uint32_t num_frame = 0;
    std::int32_t channel_mask = 0;
    float time_step = 0;
    float location[3] = {};
    float geomagnetic[3] = {};
    std::int64_t start_sec = 0;
    std::int32_t start_usec = 0;
    std::int32_t flags = 0;
    std::int32_t closing_word = 0;
};

bool has_magic(const imu_measurement_stream_t& header);
header_fields read_header(const imu_measurement_stream_t& header);
// Writes every field but the magic bytes and the reserved tail.
void write_header(const header_fields& fields, imu_measurement_stream_t& header);

// One node record as version 4 lays it out.
struct node_record {
    std::uint32_t key = 0;
    std::uint32_t channel_mask = 0;
    std::uint32_t reserved = 0;
    std::uint8_t uuid[kUuidSize] = {};
    std::int32_t closing_word = 0;
};
static_assert(sizeof(node_record) == kNodeRecordSize);
static_assert(offsetof(node_record, uuid) == 12);
static_assert(offsetof(node_record, closing_word) == 28);

// Size of one node record in a stream of that version.
std::size_t node_record_size(std::int32_t version);

// Number of float32 values the channels of a mask hold in one frame (bits that are no channel
// count nothing).
std::uint64_t channel_value_count(std::uint32_t mask);

} // namespace QTX::veltra::take::stream
