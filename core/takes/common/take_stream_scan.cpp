/*
 * Walks a take stream from its header to the last whole frame and reports what was found.
 * read_head checks the header and loads the node records; scan then derives the frame size from
 * their channel masks and reads frame by frame into one reused buffer. Damage after the head does
 * not make scan fail: the frames up to it are counted and the result tells why reading ended.
 */
#include "takes/common/take_stream_scan.hpp"

#include "foundation/data_node.hpp"

#include <cmath>
#include <string_view>

namespace QTX::veltra::take::stream {

namespace {

// The values of one channel of one node within a frame.
struct value_run {
    // Position and length count floats from the start of the frame, not bytes.
    std::size_t first;
    std::size_t count;
    std::uint32_t key;
    std::string_view channel;
};

// Where the values of the channels of `mask` lie in a frame of these records.
std::vector<value_run> value_runs(const std::vector<node_record>& records, std::uint32_t mask) {
    std::vector<value_run> runs;
    std::size_t at = 0;
    for (const node_record& r : records) {
        for (const track::channel_definition& c : track::kChannelTable) {
            const auto bit = static_cast<std::uint32_t>(c.bit);
            if ((r.channel_mask & bit) == 0) {
                continue;
            }
            // The position advances for recorded channels outside the mask too, since their values
            // still take up room. If a node has channels of 3 and 4 values and just the second is
            // asked for, its run starts at 3 and the next node at 7.
            const std::size_t count = c.last - c.first;
            if ((mask & bit) != 0) {
                runs.push_back({at, count, r.key, c.name});
            }
            at += count;
        }
    }
    return runs;
}

// Notes frame `index` when one of its values in the runs is not finite.
void check_finite(const std::vector<float>& frame, const std::vector<value_run>& runs,
                  std::uint64_t index, scan_result& out) {
    for (const value_run& run : runs) {
        for (std::size_t k = run.first; k < run.first + run.count; ++k) {
            if (std::isfinite(frame[k])) {
                continue;
            }
            // Tested before the push below, so the details stay those of the first bad value found
            // in the stream.
            if (out.nonfinite_frames.empty()) {
                out.nonfinite_key = run.key;
                out.nonfinite_channel = run.channel;
                out.nonfinite_value = static_cast<double>(frame[k]);
            }
            out.nonfinite_frames.push_back(index);
            // Leaving at the first bad value enters a frame once, however many it holds.
            return;
        }
    }
}

} // namespace

bool read_head(compress::zlib_ifstream& in, header_fields& fields,
               std::vector<node_record>& records, std::string& error) {
    imu_measurement_stream_t header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof(header))) {
        error = "the header cannot be read: " + in.error();
        return false;
    }
    if (!has_magic(header)) {
        error = "the file is no take stream";
        return false;
    }
    fields = read_header(header);
    // Checked before the count sizes the table: 65536 nodes pass, 65537 are refused. The fields
    // are already filled in when this fails.
    if (fields.num_node == 0 || fields.num_node > kMaxNodes) {
        error = "the header names " + std::to_string(fields.num_node) + " nodes";
        return false;
    }
    records.assign(fields.num_node, node_record{});
    bool ok = true;
    if (fields.version > kLastShortRecordVersion) {
        // Later versions are read in one piece, as node_record matches the 32-byte layout in
        // memory.
        ok = in.read(reinterpret_cast<char*>(records.data()),
                     static_cast<std::int64_t>(records.size() * sizeof(node_record)));
    } else {
        for (node_record& r : records) {
            std::uint32_t pair[2];
            if (!in.read(reinterpret_cast<char*>(pair), sizeof(pair))) {
                ok = false;
                break;
            }
            // A short record is just key and channel mask; its uuid and closing word stay zero.
            r.key = pair[0];
            r.channel_mask = pair[1];
            r.reserved = kShortRecordReserved;
        }
    }
    if (!ok) {
        error = "the node records cannot be read: " + in.error();
        records.clear();
        return false;
    }
    return true;
}

bool scan(const std::filesystem::path& path, scan_result& out, std::string& error,
          std::uint32_t finite_mask) {
    out = scan_result{};
    compress::zlib_ifstream in(path.string(), std::ios_base::in | std::ios_base::binary);
    if (!in.is_open()) {
        error = in.error();
        return false;
    }
    if (!read_head(in, out.fields, out.records, error)) {
        return false;
    }
    std::uint64_t values = 0;
    for (const node_record& r : out.records) {
        values += channel_value_count(r.channel_mask);
    }
    // Ten values need a frame size of 40. A sum of zero is refused because a frame without bytes
    // could not be counted. The match also bounds the buffer below, as the header's size is a
    // 32-bit number.
    if (values == 0 || 4 * values != out.fields.frame_stride) {
        error = "the node records do not add up to the frame size";
        return false;
    }
    // The first node's systime value, where it records one: the writer's frame time.
    const std::uint32_t first_mask = out.records.front().channel_mask;
    const bool timed = (first_mask & track::kChannelSystime) != 0;
    // Subtracting one from a single bit leaves the bits below it, so this counts the values ahead
    // of systime. The first node starts the frame, so no further offset is needed.
    const std::uint64_t time_at = channel_value_count(first_mask & (track::kChannelSystime - 1));
    const std::vector<value_run> checked = value_runs(out.records, finite_mask);
    std::vector<float> frame(values);
    const auto frame_bytes = static_cast<std::int64_t>(values * sizeof(float));
    // The trailer's check fails with the read that reaches it, or with the one after.
    const auto note_check = [&] {
        if (!out.check_failed && in.check_failed()) {
            out.check_failed = true;
            out.checked_frames = out.frames;
        }
    };
    while (in.read(reinterpret_cast<char*>(frame.data()), frame_bytes)) {
        if (timed) {
            const double t = frame[time_at];
            if (out.frames == 0) {
                out.first_time = t;
            }
            out.last_time = t;
        }
        // Runs before the count goes up, so frame indexes start at 0.
        check_finite(frame, checked, out.frames, out);
        ++out.frames;
        // Runs after the count goes up, so checked_frames includes the frame just read.
        note_check();
    }
    // The read that ended the loop may be the one that failed the check.
    note_check();
    out.timed = timed && out.frames > 0;
    out.stop = in.error();
    // The header's own frame count is not compared with the frames read; both are in the result
    // for the caller.
    return true;
}

} // namespace QTX::veltra::take::stream
