#include "takes/stream/take_reader.hpp"

#include "foundation/log_line.hpp"
#include "takes/stream/unpack_data_node.hpp"

#include <cstring>

namespace QTX::veltra::take {

namespace {

// A node that recorded its global orientation was active.
constexpr std::uint32_t kActiveBit = track::kChannelGq;

} // namespace

reader::reader(const info& record, unsigned int requested_mask)
    : record_(record), requested_mask_(requested_mask) {
    const std::filesystem::path path = record_.working / record_.stream_path;
    file_ = std::make_unique<compress::zlib_ifstream>(path.string(),
                                                      std::ios_base::in | std::ios_base::binary);
    imu_measurement_stream_t header{};
    if (file_->is_open() && file_->read(reinterpret_cast<char*>(&header), sizeof(header)) &&
        stream::has_magic(header)) {
        const stream::header_fields fields = stream::read_header(header);
        if (fields.num_node == record_.items.size()) {
            header_ = header;
            fields_ = fields;
            time_step_ = static_cast<double>(fields.time_step);
        }
    }
    if (fields_.num_node == 0) {
        close();
        return;
    }

    // The node count equals the record's channel count here, so it is bounded by memory the
    // record already holds.
    records_.resize(fields_.num_node);
    bool ok = true;
    if (fields_.version > stream::kLastShortRecordVersion) {
        ok = file_->read(reinterpret_cast<char*>(records_.data()),
                         static_cast<std::int64_t>(records_.size() * sizeof(stream::node_record)));
    } else {
        for (stream::node_record& r : records_) {
            std::uint32_t pair[2];
            if (!file_->read(reinterpret_cast<char*>(pair), sizeof(pair))) {
                ok = false;
                break;
            }
            r = stream::node_record{};
            r.key = pair[0];
            r.channel_mask = pair[1];
            r.reserved = stream::kShortRecordReserved;
        }
    }
    if (!ok) {
        close();
    }
}

bool reader::is_open() const {
    return file_ && file_->is_open();
}

bool reader::close() {
    file_.reset();
    selector_ = track::data_configurable{};
    buffer_.clear();
    header_ = imu_measurement_stream_t{};
    fields_ = stream::header_fields{};
    records_.clear();
    targets_.clear();
    return true;
}

bool reader::set_rotation_order(math::euler<double>::RotationOrder order) {
    order_ = order;
    angles_ = {};
    return true;
}

bool reader::make_data_map(frame_map& frame) {
    frame.clear();
    if (records_.empty() || fields_.frame_stride == 0) {
        return false;
    }
    track::data_configurable selector;
    selector.set_all(true);
    if (!selector.set_enabled(fields_.channel_mask)) {
        return false;
    }
    const auto take_mask = static_cast<std::uint32_t>(selector.channel_mask());
    std::uint64_t values = 0;
    for (const stream::node_record& r : records_) {
        if ((r.channel_mask & ~track::kChannelsAll) != 0) {
            log::log_line(log::log_entry::error, "unsupported channel in take data stream");
            frame.clear();
            return false;
        }
        // A node that claims channels the take does not hold would make its values run past
        // the frame.
        if ((r.channel_mask & ~take_mask) != 0) {
            frame.clear();
            return false;
        }
        track::basic_data_node<double> node;
        node.key = r.key;
        node.active = (r.channel_mask & kActiveBit) != 0;
        node.flags = r.channel_mask;
        node.reserved = r.reserved;
        frame.emplace(node.key, node);
        values += stream::channel_value_count(r.channel_mask);
    }
    if (4 * values != fields_.frame_stride || frame.size() != records_.size()) {
        frame.clear();
        return false;
    }
    selector_ = std::move(selector);
    buffer_.assign(fields_.frame_stride / 4, 0.0f);
    targets_.assign(records_.size(), nullptr);
    return true;
}

bool reader::read_frame(unsigned long index, frame_map& frame) {
    if (buffer_.empty() || !file_) {
        return false;
    }
    if (index != next_) {
        if (index != 0) {
            return false;
        }
        // Reading past the end of a compressed stream closes it; a restart opens it again.
        if (!file_->is_open()) {
            file_->open((record_.working / record_.stream_path).string(),
                        std::ios_base::in | std::ios_base::binary);
        }
        file_->seekg(static_cast<std::int64_t>(
            stream::kHeaderSize + records_.size() * stream::node_record_size(fields_.version)));
        next_ = 0;
    }
    if (!file_->read(reinterpret_cast<char*>(buffer_.data()),
                     static_cast<std::int64_t>(buffer_.size() * sizeof(float)))) {
        return false;
    }
    // Every node is found before any is changed, so a frame is taken whole or not at all.
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const auto found = frame.find(records_[i].key);
        if (found == frame.end()) {
            return false;
        }
        targets_[i] = &found->second;
    }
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
