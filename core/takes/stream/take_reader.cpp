/*
 * Turns a recorded stream file back into frames of node samples. The constructor opens the file
 * and takes in its header and node records; make_data_map then checks that these agree, fills the
 * caller's map and sizes the float buffer; read_frame afterwards reads one fixed-size block and
 * spreads it over that map in record order. The calls must come in that order, because read_frame
 * refuses while the buffer is empty. Reading only goes forward, one frame at a time, with index 0
 * as the way back to the start.
 */
#include "takes/stream/take_reader.hpp"

#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "takes/info/take_held_files.hpp"
#include "takes/stream/unpack_data_node.hpp"

#include <cstring>

namespace QTX::veltra::take {

namespace {

// A node that recorded its global orientation was active.
constexpr std::uint32_t kActiveBit = track::kChannelGq;

} // namespace

reader::reader(const info& record, unsigned int requested_mask)
    : record_(record), requested_mask_(requested_mask),
      path_(record_.working / record_.stream_path) {
    std::string error;
    // The stream is reached in the take's held folder and read through what was reached.
    stream_file_ = open_file(record_, record_.stream_path, error);
    opened_ = descriptor_name(stream_file_);
    // Made even when the descriptor could not be opened, so the checks below always have an object
    // to ask and both failures end in the same log line.
    file_ = std::make_unique<compress::zlib_ifstream>();
    if (stream_file_.is_open()) {
        file_->open(opened_, std::ios_base::in | std::ios_base::binary);
        if (!file_->is_open()) {
            error = file_->error();
        }
    }
    stream::header_fields fields;
    std::vector<stream::node_record> records;
    if (file_->is_open() && stream::read_head(*file_, fields, records, error)) {
        // Records and take file items must agree in number: 3 nodes against 2 items is refused
        // here, before the header or the records are kept.
        if (fields.num_node == record_.items.size()) {
            fields_ = fields;
            records_ = std::move(records);
            time_step_ = static_cast<double>(fields.time_step);
            return;
        }
        error = "the stream holds " + std::to_string(fields.num_node) +
                " nodes, its take file lists " + std::to_string(record_.items.size());
    }
    log::log_line(log::log_entry::error, "failed to open take stream ",
                  basic_quote<std::filesystem::path>(path_), ", ", error);
    close();
    error_ = std::move(error);
}

bool reader::is_open() const {
    return file_ && file_->is_open();
}

// Clearing the records makes make_data_map fail and clearing the buffer makes read_frame fail, so
// a closed reader gives no frames. error_ is left alone and can still be asked for the cause.
bool reader::close() {
    file_.reset();
    stream_file_ = open_descriptor();
    selector_ = track::data_configurable{};
    buffer_.clear();
    fields_ = stream::header_fields{};
    records_.clear();
    targets_.clear();
    return true;
}

// The stored angles are zeroed because they were expressed in the former order.
bool reader::set_rotation_order(math::euler<double>::RotationOrder order) {
    order_ = order;
    angles_ = {};
    return true;
}

// Checks the records against the header while filling the map. The reader's own selector, buffer
// and targets change only after the last check has passed, and a refusal hands back an empty map.
bool reader::make_data_map(frame_map& frame) {
    frame.clear();
    if (records_.empty()) {
        return false;
    }
    if (fields_.frame_stride == 0) {
        return refuse_layout("its header gives frames of 0 bytes");
    }
    track::data_configurable selector;
    selector.set_all(true);
    if (!selector.set_enabled(fields_.channel_mask)) {
        return refuse_layout("its header's channel mask names no channel");
    }
    const auto take_mask = static_cast<std::uint32_t>(selector.channel_mask());
    std::uint64_t values = 0;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const stream::node_record& r = records_[i];
        const std::string which =
            "node record " + std::to_string(i) + " (key " + std::to_string(r.key) + ")";
        if ((r.channel_mask & ~track::kChannelsAll) != 0) {
            refuse_layout(which + " names bits that are no channel");
            log::log_line(log::log_entry::error, "unsupported channel in take data stream");
            frame.clear();
            return false;
        }
        // A node that claims channels the take does not hold would make its values run past
        // the frame.
        if ((r.channel_mask & ~take_mask) != 0) {
            frame.clear();
            return refuse_layout(which + " names channels its header does not");
        }
        track::basic_data_node<double> node;
        node.key = r.key;
        node.active = (r.channel_mask & kActiveBit) != 0;
        node.flags = r.channel_mask;
        node.reserved = r.reserved;
        // Two records with one key would share a single sample, and the later one would be
        // unpacked over the earlier.
        if (!frame.emplace(node.key, node).second) {
            frame.clear();
            return refuse_layout(which + " repeats a key");
        }
        values += stream::channel_value_count(r.channel_mask);
    }
    // A value is a 4-byte float, so two nodes of 7 values need a stride of 56. unpack_data_node is
    // given no buffer length; this equality is what ties its reads to the size of the buffer.
    if (4 * values != fields_.frame_stride) {
        frame.clear();
        return refuse_layout("its node records give frames of " + std::to_string(4 * values) +
                             " bytes, its header " + std::to_string(fields_.frame_stride));
    }
    selector_ = std::move(selector);
    buffer_.assign(fields_.frame_stride / 4, 0.0f);
    targets_.assign(records_.size(), nullptr);
    return true;
}

bool reader::refuse_layout(const std::string& cause) {
    error_ = cause;
    log::log_line(log::log_entry::error, "take stream ", basic_quote<std::filesystem::path>(path_),
                  " cannot be played, ", cause);
    return false;
}

bool reader::read_frame(unsigned long index, frame_map& frame) {
    if (buffer_.empty() || !file_) {
        return false;
    }
    // After frame 4 has been read next_ is 5: index 5 reads on, index 0 rewinds, and index 7 is
    // refused without touching the file.
    if (index != next_) {
        if (index != 0) {
            return false;
        }
        // Reading past the end of a compressed stream closes it; a restart opens it again.
        if (!file_->is_open()) {
            file_->open(opened_, std::ios_base::in | std::ios_base::binary);
        }
        // Frames begin right behind the header and the node records, and the size of a record
        // depends on the stream's version.
        file_->seekg(static_cast<std::int64_t>(
            stream::kHeaderSize + records_.size() * stream::node_record_size(fields_.version)));
        next_ = 0;
    }
    if (!file_->read(reinterpret_cast<char*>(buffer_.data()),
                     static_cast<std::int64_t>(buffer_.size() * sizeof(float)))) {
        error_ = file_->error();
        // With 100 counted frames, a failed read at next_ 100 is the ordinary end and stays quiet,
        // while one at 60 is logged.
        if (next_ < record_.num_frame) {
            log_damage(next_, error_);
        }
        return false;
    }
    // A failed check does not refuse the frame just read: it is still unpacked, and the damage is
    // placed at the one after it.
    if (file_->check_failed()) {
        log_damage(next_ + 1, file_->error() + ", the frames before it are read");
    }
    // Every node is found before any is changed, so a frame is taken whole or not at all.
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const auto found = frame.find(records_[i].key);
        if (found == frame.end()) {
            return false;
        }
        targets_[i] = &found->second;
    }
    // Values lie packed in record order, so the pointer returned for one node is where the next
    // node's values begin.
    const float* in = buffer_.data();
    for (std::size_t i = 0; i < records_.size(); ++i) {
        in = bus_protocol::unpack_data_node(static_cast<int>(records_[i].channel_mask), in,
                                            *targets_[i]);
    }
    for (auto& [key, node] : frame) {
        if (node.flags != 0) {
            derive_channels(node);
        }
    }
    ++next_;
    return true;
}

// A frame that the take file counts but the stream cannot give, or a stream whose check failed,
// is damage: said once per reader, with the place (reading past the last counted frame is not).
void reader::log_damage(std::uint64_t frame, const std::string& cause) {
    if (damage_logged_) {
        return;
    }
    damage_logged_ = true;
    // With a stride of 56, frame 10 lies 560 bytes behind the head. The count is of unpacked
    // bytes, so in a compressed file it is no position on disk.
    const std::uint64_t offset = stream::kHeaderSize +
                                 records_.size() * stream::node_record_size(fields_.version) +
                                 frame * fields_.frame_stride;
    log::log_line(log::log_entry::error, "take stream ", basic_quote<std::filesystem::path>(path_),
                  " is damaged at frame ", frame, " of ", record_.num_frame, " (byte ", offset,
                  " unpacked), ", cause);
}

// Fills a requested channel from another one the node has. A channel already flagged is kept as it
// is, and a node without the source channel stays without the derived one.
void reader::derive_channels(track::basic_data_node<double>& node) {
    if ((requested_mask_ & track::kChannelEuler) != 0 && (node.flags & track::kChannelEuler) == 0 &&
        (node.flags & track::kChannelLq) != 0) {
        const double* q = &node.values[track::kSlotLq];
        angles_ =
            math::quaternion_to_euler(order_, math::quaternion<double>{q[0], q[1], q[2], q[3]});
        std::memcpy(&node.values[track::kSlotEuler], angles_.data(), sizeof(angles_));
        node.flags |= track::kChannelEuler;
    }
    if ((requested_mask_ & track::kChannelLt) != 0 && (node.flags & track::kChannelLt) == 0 &&
        (node.flags & track::kChannelCenter) != 0) {
        std::memcpy(&node.values[track::kSlotLt], &node.values[track::kSlotCenterVector],
                    3 * sizeof(double));
        node.flags |= track::kChannelLt;
    }
}

} // namespace QTX::veltra::take
