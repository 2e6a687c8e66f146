#pragma once

#include "foundation/zlib_ifstream.hpp"
#include "takes/common/take_stream_format.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace QTX::veltra::take::stream {

// More nodes than any suit and its peers carry; a larger count is a damaged header, refused
// before it sizes the node table.
inline constexpr std::uint32_t kMaxNodes = 1u << 16;

// Reads the header and the node records at the start of a stream; false (with the cause in
// `error`) when the file is no take stream, names no node or more than kMaxNodes, or ends within
// them. A short record of an old stream reads with kShortRecordReserved as its reserved word.
bool read_head(compress::zlib_ifstream& in, header_fields& fields,
               std::vector<node_record>& records, std::string& error);

// What a stream file holds as far as it reads: its header and records, the number of whole
// frames after them (a stream cut short counts up to its last whole frame, a damaged compressed
// stream up to the damage), and the times of its first and last frame where its first node
// records `systime`.
struct scan_result {
    header_fields fields;
    std::vector<node_record> records;
    std::uint64_t frames = 0;
    bool timed = false;
    double first_time = 0.0;
    double last_time = 0.0;
    // What ended the count: the reader's words for the end of the file or for the damage.
    std::string stop;
    // A compressed stream whose check failed (its data may differ from what was written), and
    // how many frames had been read when it did; those frames are counted.
    bool check_failed = false;
    std::uint64_t checked_frames = 0;
    // The counted frames (ascending) holding a value that is not finite in a channel of the mask
    // scan was given, and where the first of them holds one: node key, channel name and value.
    std::vector<std::uint64_t> nonfinite_frames;
    std::uint32_t nonfinite_key = 0;
    std::string nonfinite_channel;
    double nonfinite_value = 0.0;
};

// False, with the cause in `error`, when the head cannot be read or the records do not add up to
// the header's frame size. Every value of the channels of `finite_mask` is checked as it is
// counted.
bool scan(const std::filesystem::path& path, scan_result& out, std::string& error,
          std::uint32_t finite_mask = 0);

} // namespace QTX::veltra::take::stream
