/*
 * Records frames of node samples into a new stream file and keeps the take's record in step with
 * what was written. open creates the file and starts its file_stream; the first usable frame then
 * fixes the layout, writes the header and node records and is stored itself. Later frames must
 * have the same keys and channels, since the file describes its nodes just once, at the start.
 * Frames are packed as floats into one reused buffer before they go to the stream. close finishes
 * the file and tells whether everything reached it.
 */
#include "takes/stream/take_writer.hpp"

#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/quote.hpp"
#include "foundation/uuid.hpp"
#include "takes/info/take_held_files.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace QTX::veltra::take {

namespace {

// A start time this close to 0 has not been set yet.
constexpr double kUnsetTime = 2.220446049250313e-15;
// Stands for an unknown frame count. Adding 1 to it would wrap to 0, so write_packed turns it into
// 1 explicitly.
constexpr std::uint64_t kNoFrameCount = std::numeric_limits<std::uint64_t>::max();

using log_entry = log::log_entry;

void log_exists(const fs::path& path) {
    log::log_line(log_entry::error, "file ", basic_quote<fs::path>(path),
                  " already exists, can not open for writing");
}

// Text that does not parse ends the expression before to_buffer, so the output bytes keep what
// they held.
bool uuid_bytes(const std::string& text, std::uint8_t* out) {
    utility::uuid value;
    return value.from_string(text) && value.to_buffer(reinterpret_cast<char*>(out));
}

} // namespace

// The expected count is taken here because open sets the record's num_frame to 0.
writer::writer(info& record) : record_(record), expected_frames_(record.num_frame) {}

// The result of close is lost here; a caller that must know whether the data reached the file
// calls close itself first.
writer::~writer() {
    close();
}

// Resets the state of an earlier recording before the file is made. The emptied layout is what
// makes the next write_frame act as the first one.
bool writer::open() {
    record_.version = static_cast<std::uint64_t>(stream::kVersion);
    record_.num_frame = 0;
    stream_.reset();
    selector_ = track::data_configurable{};
    selector_.set_enabled(record_.channel_mask);
    selector_.set_all(true);
    layout_.clear();
    layout_refusal_logged_ = false;
    error_ = 0;

    const fs::path path = record_.working / record_.stream_path;
    std::string why;
    if (!record_.folder) {
        // A record named by a path of the caller's own: its folder is made by that path, then
        // held like a recording's.
        std::error_code ec;
        const fs::file_status status = fs::status(record_.working, ec);
        // A status error is treated like a missing folder: create_directories reports no error for
        // a directory that already exists, so trying is harmless and gives the better message.
        if (ec || !fs::exists(status)) {
            ec.clear();
            fs::create_directories(record_.working, ec);
            if (ec) {
                log::log_line(log_entry::error, "failed to create take folder ",
                              basic_quote<fs::path>(record_.working), ", ", ec.message());
                return false;
            }
        }
        if (!hold_folder(record_, why)) {
            log::log_line(log_entry::error, "failed to create take folder ",
                          basic_quote<fs::path>(record_.working), ", ", why);
            return false;
        }
    }
    // Made in the held folder, failing when anything (a dangling link included) is at the name,
    // so a recording never replaces or follows into another file.
    open_descriptor file = create_file(record_, record_.stream_path, why);
    if (!file.is_open()) {
        // errno is looked at before any logging, which could change it.
        if (errno == EEXIST) {
            log_exists(path);
        } else {
            log::log_line(log_entry::error, "failed to create file ", basic_quote<fs::path>(path),
                          ", ", why);
        }
        return false;
    }

    // Held locally until it has opened, so a non-null stream_ means that opening succeeded.
    auto stream = std::make_unique<file_stream>();
    stream->set_mode((record_.flags & info::FlagCompressed) != 0 ? compress::zlib_mode::gzip
                                                                 : compress::zlib_mode::none);
    stream->open(std::move(file), path.string());
    if (!stream->is_open()) {
        // Takes away the file just created; left behind, it would make the next attempt fail with
        // EEXIST.
        remove_file(record_, record_.stream_path, why);
        return false;
    }
    stream_ = std::move(stream);
    return true;
}

// Tells whether open succeeded and close has not been called. It stays true after the stream's
// thread has failed, which is why write_frame asks the stream as well.
bool writer::is_open() const {
    return stream_ != nullptr;
}

// The slot list of a mask is worked out once and then kept in selector_, as pack's masks repeat
// from frame to frame. The reference points into selector_, which open replaces.
const std::vector<unsigned long>& writer::index_list(int item_mask) {
    auto found = selector_.item_index.find(item_mask);
    if (found == selector_.item_index.end()) {
        found =
            selector_.item_index.emplace(item_mask, kavrelmocap::get_channel_index_list(item_mask))
                .first;
    }
    return found->second;
}

// Stores each node's key, mask and value slots, with neighbouring slots joined into half-open
// runs. Slots 0, 1, 2, 3, 7, 8 become the runs 0 to 4 and 7 to 9, and the entry covers those two
// runs.
void writer::record_layout(const frame_map& frame) {
    layout_.clear();
    runs_.clear();
    layout_.reserve(frame.size());
    for (const auto& [key, node] : frame) {
        const int mask = selector_.make_item_mask(node);
        layout_entry entry{key, mask, runs_.size(), runs_.size()};
        for (const unsigned long i : index_list(mask)) {
            // The first comparison keeps a node from extending the previous node's run when its
            // first slot happens to follow on.
            if (entry.last_run > entry.first_run && runs_.back().last == i) {
                ++runs_.back().last;
            } else {
                runs_.push_back({i, i + 1});
                ++entry.last_run;
            }
        }
        layout_.push_back(entry);
    }
}

bool writer::write_frame(const frame_map& frame) {
    if (frame.empty() || !stream_ || !stream_->is_open()) {
        return false;
    }
    if (layout_.empty()) {
        return write_first_frame(frame);
    }
    if (!pack(frame)) {
        if (!layout_refusal_logged_) {
            layout_refusal_logged_ = true;
            log::log_line(log_entry::error,
                          "take frame differs from the recorded nodes and channels, frame "
                          "refused: ",
                          basic_quote<fs::path>(record_.working / record_.stream_path));
        }
        return false;
    }
    // Without an expected count the length is open, so the end time moves along with each accepted
    // frame.
    if (expected_frames_ == 0) {
        record_.end = utc_now();
    }
    return write_packed(frame);
}

// Sizes the buffer from the node masks: nodes of 3 and 4 values give 28 bytes, or 7 floats. A
// frame without values is refused and leaves the layout empty, so the next frame is tried as the
// first again.
bool writer::write_first_frame(const frame_map& frame) {
    std::uint64_t frame_size = 0;
    for (const auto& [key, node] : frame) {
        frame_size += 4 * stream::channel_value_count(
                              static_cast<std::uint32_t>(selector_.make_item_mask(node)));
    }
    if (frame_size == 0) {
        frame_.clear();
        return false;
    }
    frame_.resize(frame_size / sizeof(float));
    if (!write_stream_header(frame, frame_size)) {
        return false;
    }
    // The layout must exist before pack, which compares against it. It was taken from this very
    // frame, so the result of pack is not looked at.
    record_layout(frame);
    pack(frame);
    return write_packed(frame);
}

// Converts a frame to floats in layout order, or returns false at the first differing key or mask.
// The buffer may then be partly overwritten, which does no harm because the caller does not write
// it. There is no bounds check: the run lengths must add up to the size set by write_first_frame.
bool writer::pack(const frame_map& frame) {
    if (frame.size() != layout_.size()) {
        return false;
    }
    float* out = frame_.data();
    const slot_run* runs = runs_.data();
    auto entry = layout_.begin();
    for (const auto& [key, node] : frame) {
        if (key != entry->key || selector_.make_item_mask(node) != entry->item_mask) {
            return false;
        }
        const double* values = node.values.data();
        for (std::size_t r = entry->first_run; r < entry->last_run; ++r) {
            // Adjacent slots convert in one tight loop the compiler can vectorise.
            const std::size_t count = runs[r].last - runs[r].first;
            const double* from = values + runs[r].first;
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = static_cast<float>(from[i]);
            }
            out += count;
        }
        ++entry;
    }
    return true;
}

// The record changes only after the stream has taken the whole frame. Needs a non-empty frame,
// which write_frame ensures.
bool writer::write_packed(const frame_map& frame) {
    if (!stream_->write(reinterpret_cast<const char*>(frame_.data()),
                        static_cast<long>(frame_.size() * sizeof(float)))) {
        return false;
    }

    const auto& first_node = frame.begin()->second;
    const std::uint64_t before = record_.num_frame;
    // The first node's recorded system time is preferred. Otherwise the time follows from the
    // count: 250 frames before this one at a step of 0.01 give 2.5.
    const double t = (first_node.flags & track::kChannelSystime) != 0
                         ? first_node.values[track::kSlotSystime]
                         : static_cast<double>(before) * record_.time_step;
    record_.num_frame = before == kNoFrameCount ? 1 : before + 1;
    // A start time set beforehand is kept; only an unset one is taken from the first frame.
    if ((before == 0 || before == kNoFrameCount) && std::abs(record_.start_time) <= kUnsetTime) {
        record_.start_time = t;
    }
    record_.end_time = t;
    return true;
}

// The error number is copied before the stream goes, so error can still report it. A second call
// returns true even when the first one failed.
bool writer::close() {
    if (!stream_) {
        return true;
    }
    const bool ok = stream_->close();
    if (!ok) {
        error_ = stream_->error();
    }
    stream_.reset();
    return ok;
}

int writer::error() const {
    return stream_ ? stream_->error() : error_;
}

// Spans the first to the last frame time: 250 frames at a step of 0.01, starting at 0, give 2.49.
double writer::elapsed() const {
    return record_.end_time - record_.start_time;
}

bool writer::write_stream_header(const frame_map& frame, const unsigned long& frame_size) {
    if (!stream_) {
        return false;
    }
    // A record without a proper time span gets the present moment for both ends, so the header
    // below has a start time to store.
    if (!(record_.start < record_.end)) {
        record_.end = utc_now();
        record_.start = record_.end;
    }

    imu_measurement_stream_t header;
    imu_measurement_stream_init(&header);
    // Starting from the initialised header keeps its defaults in the fields that are not set
    // below.
    stream::header_fields fields = stream::read_header(header);
    uuid_bytes(record_.uuid, fields.uuid);
    fields.num_node = static_cast<std::uint32_t>(frame.size());
    fields.frame_stride = static_cast<std::uint32_t>(frame_size);
    // An expected count of 500 is stored as 500; an unknown one is stored as 0.
    fields.num_frame = expected_frames_ >= 1 && expected_frames_ < kNoFrameCount
                           ? static_cast<std::uint32_t>(expected_frames_)
                           : 0;
    fields.channel_mask = record_.channel_mask;
    fields.time_step = static_cast<float>(record_.time_step);
    for (std::size_t i = 0; i < 3; ++i) {
        fields.location[i] = static_cast<float>(record_.location[i]);
        fields.geomagnetic[i] = static_cast<float>(record_.geomagnetic[i]);
    }
    const std::int64_t ns = record_.start.time_since_epoch().count();
    // A count of 1'500'250'000 ns splits into 1 second and 500250 microseconds.
    fields.start_sec = ns / 1'000'000'000;
    fields.start_usec = static_cast<std::int32_t>((ns % 1'000'000'000) / 1000);
    fields.flags = record_.flags;
    stream::write_header(fields, header);
    if (!stream_->write(reinterpret_cast<const char*>(&header), sizeof(header))) {
        return false;
    }

    std::vector<stream::node_record> records(frame.size());
    std::size_t i = 0;
    for (const auto& [key, node] : frame) {
        stream::node_record& r = records[i];
        r.key = static_cast<std::uint32_t>(key);
        r.channel_mask = static_cast<std::uint32_t>(selector_.make_item_mask(node));
        r.reserved = node.reserved;
        // Items are matched to nodes by position in key order, not by key; nodes beyond the last
        // item get no uuid from the record.
        if (i < record_.items.size()) {
            uuid_bytes(record_.items[i].uuid, r.uuid);
        }
        r.closing_word = fields.closing_word;
        ++i;
    }
    // The records go out as they lie in memory, so the layout of node_record is the file format.
    if (!stream_->write(reinterpret_cast<const char*>(records.data()),
                        static_cast<long>(records.size() * sizeof(stream::node_record)))) {
        return false;
    }

    // Set only after both writes were taken, so a failed header leaves these values of the record
    // as they were.
    record_.num_node = frame.size();
    record_.frame_stride = frame_size;
    for (std::size_t n = 0; n < records.size() && n < record_.items.size(); ++n) {
        record_.items[n].channel_mask = static_cast<int>(records[n].channel_mask);
    }
    return true;
}

} // namespace QTX::veltra::take
