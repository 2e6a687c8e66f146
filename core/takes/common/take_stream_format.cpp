/*
 * Converts the take stream header between its raw bytes and a plain struct, and computes the sizes
 * a reader needs to walk the rest of the stream. Fields are copied at fixed byte offsets, so the
 * file layout does not depend on how the struct is laid out. Reading does not check the magic
 * bytes; a caller tests has_magic first, then uses the version for the record size and the channel
 * masks for the frame size.
 */
#include "takes/common/take_stream_format.hpp"

#include "foundation/data_node.hpp"

#include <array>
#include <cstring>

namespace QTX::veltra::take::stream {

namespace {

// Byte offsets of the header fields.
constexpr std::size_t kVersionAt = 8;
// Offsets follow from the field sizes: the 16 bytes from 12 end at 28, and the three floats from
// 48 end at 60.
constexpr std::size_t kUuidAt = 12;
constexpr std::size_t kNumNodeAt = 28;
constexpr std::size_t kFrameStrideAt = 32;
constexpr std::size_t kNumFrameAt = 36;
constexpr std::size_t kChannelMaskAt = 40;
constexpr std::size_t kTimeStepAt = 44;
constexpr std::size_t kLocationAt = 48;
constexpr std::size_t kGeomagneticAt = 60;
constexpr std::size_t kStartSecAt = 72;
constexpr std::size_t kStartUsecAt = 80;
constexpr std::size_t kFlagsAt = 84;
constexpr std::size_t kClosingWordAt = 88;

const unsigned char kMagic[8] = {0x78, 0x78, 0x78, 0xFF, 0x69, 0x7A, 0x39, 0x05};

// The type of the destination sets how many bytes are copied, so changing a type in header_fields
// changes what is read. memcpy avoids alignment and aliasing trouble.
template <typename T> void get(const imu_measurement_stream_t& header, std::size_t at, T& value) {
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&header) + at, sizeof(T));
}

template <typename T> void put(imu_measurement_stream_t& header, std::size_t at, const T& value) {
    std::memcpy(reinterpret_cast<unsigned char*>(&header) + at, &value, sizeof(T));
}

constexpr std::array<std::uint8_t, track::kNumChannel> make_value_counts() {
    std::array<std::uint8_t, track::kNumChannel> counts{};
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // The table's last is exclusive: a channel from 4 to 7 counts 3 values.
        counts[i] =
            static_cast<std::uint8_t>(track::kChannelTable[i].last - track::kChannelTable[i].first);
    }
    return counts;
}

constexpr std::array<std::uint8_t, track::kNumChannel> kValueCount = make_value_counts();

} // namespace

bool has_magic(const imu_measurement_stream_t& header) {
    return std::memcmp(header.magic, kMagic, sizeof(kMagic)) == 0;
}

header_fields read_header(const imu_measurement_stream_t& header) {
    header_fields f;
    get(header, kVersionAt, f.version);
    get(header, kUuidAt, f.uuid);
    get(header, kNumNodeAt, f.num_node);
    get(header, kFrameStrideAt, f.frame_stride);
    get(header, kNumFrameAt, f.num_frame);
    get(header, kChannelMaskAt, f.channel_mask);
    get(header, kTimeStepAt, f.time_step);
    get(header, kLocationAt, f.location);
    get(header, kGeomagneticAt, f.geomagnetic);
    get(header, kStartSecAt, f.start_sec);
    get(header, kStartUsecAt, f.start_usec);
    get(header, kFlagsAt, f.flags);
    get(header, kClosingWordAt, f.closing_word);
    return f;
}

// The magic bytes are left alone, so a header that did not already hold them still fails
// has_magic.
void write_header(const header_fields& f, imu_measurement_stream_t& header) {
    put(header, kVersionAt, f.version);
    put(header, kUuidAt, f.uuid);
    put(header, kNumNodeAt, f.num_node);
    put(header, kFrameStrideAt, f.frame_stride);
    put(header, kNumFrameAt, f.num_frame);
    put(header, kChannelMaskAt, f.channel_mask);
    put(header, kTimeStepAt, f.time_step);
    put(header, kLocationAt, f.location);
    put(header, kGeomagneticAt, f.geomagnetic);
    put(header, kStartSecAt, f.start_sec);
    put(header, kStartUsecAt, f.start_usec);
    put(header, kFlagsAt, f.flags);
    put(header, kClosingWordAt, f.closing_word);
}

// Version 3 gives 8 bytes and version 4 gives 32.
std::size_t node_record_size(std::int32_t version) {
    return version > kLastShortRecordVersion ? kNodeRecordSize : kShortNodeRecordSize;
}

std::uint64_t channel_value_count(std::uint32_t mask) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < kValueCount.size(); ++i) {
        // Relies on table entry i being the channel of bit i; a mask of 5 adds the counts of
        // entries 0 and 2.
        if ((mask & (1u << i)) != 0) {
            count += kValueCount[i];
        }
    }
    return count;
}

} // namespace QTX::veltra::take::stream
