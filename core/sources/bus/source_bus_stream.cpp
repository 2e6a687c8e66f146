// Streaming from a remote unit: channel negotiation, start, frames in their three layouts, the
// state changes forwarded to the unit while it streams, and stop.
#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/real_number.hpp"
#include "net/wire/sdk_client.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/bus/connect_failure.hpp"
#include "sources/bus/source_bus.hpp"

#include <bit>
#include <boost/property_tree/exceptions.hpp>
#include <chrono>
#include <cstring>

namespace QTX::veltra::source {

namespace {

namespace bp = bus_protocol;

// Payload values are copied as they lie, so the host must share the wire's byte order.
static_assert(std::endian::native == std::endian::little);

// Limits what may be asked of a unit that negotiates channels; requested bits outside it are
// dropped.
constexpr int kAllowedChannels = 0x7f87713;
// Stands in when nothing of the request is left after that limit.
constexpr int kDefaultChannels = 0x1100013;
constexpr std::uint64_t kTimestampPrecision = 8;
constexpr int kMaxForwardedPerFrame = 10;
constexpr int kMaxDrained = 250;
// States a unit sends in the middle of a stream are passed over, a few in a row at most.
constexpr int kMaxStatesBetweenFrames = 8;

// Version thresholds of the forwarded state changes.
constexpr std::uint64_t kTakeVersion = 200000;
// By the version formula in the header, this is 2.2.0; the next two are 2.5.2 and 2.5.4.
constexpr std::uint64_t kPoseVersion = 200200;
constexpr std::uint64_t kUserVersion = 200502;
constexpr std::uint64_t kTimecodeVersion = 200504;

// A protocol message rather than a frame: of a message's form and parsing as one.
bool is_protocol_message(const std::string& message) {
    // The cheap test of the form comes first, so ordinary frames skip the parser. A binary frame
    // that merely looks like a message is then told apart by failing to parse.
    if (!bp::is_json(message) && !bp::is_xml(message)) {
        return false;
    }
    std::string type;
    bp::entries values;
    return bp::parse_message(message, type, values);
}

// Copied rather than read through a cast pointer, because a value in the payload need not lie at
// an aligned address.
template <typename T> double load_value(const char* in) {
    T value;
    std::memcpy(&value, in, sizeof(T));
    return static_cast<double>(value);
}

// One value per slot and node, in node order.
template <typename T>
void unpack_block(const char* in, const std::vector<unsigned long>& slots,
                  std::vector<track::basic_data_node<double>>& nodes) {
    // Reads without a bounds check: the caller must have made sure that the payload holds nodes *
    // slots values, as unpack_frame does.
    for (auto& node : nodes) {
        for (const unsigned long slot : slots) {
            node.values[slot] = load_value<T>(in);
            in += sizeof(T);
        }
    }
}

} // namespace

// A remote without a known version (0) is below every threshold and so hears of nothing. Codes not
// listed here are not forwarded at all.
bool forwards_state_change(std::uint64_t remote_version, int code) {
    switch (code) {
    case state_change::Take:
        return remote_version >= kTakeVersion;
    case state_change::SetPose:
    case state_change::SetPoseMarker:
        return remote_version >= kPoseVersion;
    case state_change::User:
        return remote_version >= kUserVersion;
    case state_change::Timecode:
        return remote_version >= kTimecodeVersion;
    default:
        return false;
    }
}

// Called on the thread that emits the change. The filter runs before the lock, so changes that the
// remote would not take cost no locking.
void state_forwarder::offer(const state_change& change) {
    if (!forwards_state_change(version(), change.code)) {
        return;
    }
    std::lock_guard lock(mutex_);
    queue_.push_back(change);
}

// Leaves `out` untouched when the queue is empty.
bool state_forwarder::pop(state_change& out) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        return false;
    }
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

std::size_t state_forwarder::size() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void state_forwarder::clear() {
    std::lock_guard lock(mutex_);
    queue_.clear();
}

// The first call settles the mask and later calls can only narrow it. The result also picks the
// frame layout: remote_mask_ above 0 means per-node records, and 0 means blocks laid out by the
// raw configurable.
int bus::compute_channel_mask(int requested) {
    if (remote_mask_ != 0) {
        const int common = remote_mask_ & requested;
        // A request that shares nothing with the settled mask changes nothing. With 0x13 settled,
        // asking for 0x11 narrows it to 0x11, while asking for 0x20 gives 0x13 back.
        if (common == 0) {
            return remote_mask_;
        }
        remote_mask_ = common;
        return common;
    }
    // remote_mask_ deliberately stays 0 here: start then sends no mask, and unpack_frame takes the
    // block layouts. An unknown version (0) lands here as well.
    if (forwarder_->version() <= kLastRawVersion) {
        return static_cast<int>(track::kChannelsRaw);
    }
    const int allowed = requested & kAllowedChannels;
    remote_mask_ = allowed != 0 ? allowed : kDefaultChannels;
    return remote_mask_;
}

// Flattens the masks into one list of slots, in node order and, within a node, in channel table
// order, which must be the order of the values on the wire. Two nodes with 7 and 3 slots give the
// end marks 7 and 10.
void bus::set_node_masks(std::vector<int> masks) {
    node_masks_ = std::move(masks);
    frame_slots_.clear();
    node_slot_end_.clear();
    for (const int mask : node_masks_) {
        for (const auto& channel : track::kChannelTable) {
            if ((mask & channel.bit) == 0) {
                continue;
            }
            for (auto slot = channel.first; slot < channel.last; ++slot) {
                // Slots are kept as single bytes, so the slot numbers in the channel table must
                // stay below 256.
                frame_slots_.push_back(static_cast<std::uint8_t>(slot));
            }
        }
        node_slot_end_.push_back(frame_slots_.size());
    }
}

bool bus::start_read_from_source(const std::vector<imu_settings_t>&) {
    if (!client_) {
        return false;
    }
    bp::entries values;
    // Only a negotiated mask is sent; a unit that streams raw channels is started without one.
    if (remote_mask_ > 0) {
        values[bp::Attribute::Mask] = std::to_string(remote_mask_);
    }
    // Holds the command going out and the answer coming back, since send_command reuses the
    // string.
    std::string answer = command(bp::Command::start, values);
    if (!send_command(answer) || !bp::state_match(answer, bp::State::Reading)) {
        log_error_state(answer);
        close_source();
        return false;
    }
    // With a mask in force, the unit follows its answer with a list of the channels it will really
    // send. It has to be read here, or it would be taken for the first frame.
    if (remote_mask_ > 0) {
        std::string list;
        if (!read_message(list)) {
            return false;
        }
        std::vector<int> masks;
        shared_data::frame_map channels;
        try {
            if (shared_data::load_channel_string(list, channels)) {
                for (const auto& [key, node] : channels) {
                    masks.push_back(static_cast<int>(node.flags));
                }
            }
        } catch (const boost::property_tree::ptree_error&) {
            // A list that cannot be parsed leaves no masks. The start still succeeds, but
            // unpack_frame then refuses frames because the counts of masks and nodes differ.
            masks.clear();
        }
        set_node_masks(std::move(masks));
    }
    // Assigning a new connection does not end the old one, so without this a restarted stream
    // would queue each change twice.
    listener_.disconnect();
    if (hub_) {
        // The slot holds the queue, never the source.
        listener_ = hub_->connect_state_listener(
            [forwarder = forwarder_](const state_change& change) { forwarder->offer(change); });
    }
    return true;
}

// Passes over at most eight protocol messages, logging those that report an error. The ninth
// message in a row is returned whatever it is, so a unit that sends only states cannot keep the
// reader here.
bool bus::read_stream_message(std::string& message) {
    for (int states = 0;; ++states) {
        if (!read_message(message)) {
            return false;
        }
        if (states == kMaxStatesBetweenFrames || !is_protocol_message(message)) {
            return true;
        }
        log_error_state(message);
    }
}

// Every failure empties `nodes`, so the caller cannot mistake the previous frame's values for new
// ones.
bool bus::read_frame(std::vector<track::basic_data_node<double>>& nodes) {
    if (!client_) {
        nodes.clear();
        return false;
    }
    if (!read_stream_message(frame_buffer_)) {
        if (client_->last_error() == boost::asio::error::timed_out) {
            log::log_error("timed out while reading from remote data stream");
        } else {
            log::log_error("remote data stream interrupted");
        }
        nodes.clear();
        return false;
    }
    if (nodes.size() != nodes_.size()) {
        nodes.resize(nodes_.size());
    }
    if (!unpack_frame(frame_buffer_, nodes)) {
        log::log_error("failed to unpack message into frame, size=", frame_buffer_.size());
        nodes.clear();
        return false;
    }
    // Comes after the frame is unpacked because a forwarded timecode takes its timestamp from
    // these nodes.
    if (forwarder_->version() != 0) {
        update_take_status(nodes);
    }
    return true;
}

bool bus::unpack_frame(const std::string& message,
                       std::vector<track::basic_data_node<double>>& nodes) const {
    if (remote_mask_ > 0) {
        // Masks and nodes are matched by position, so a differing count would give values to the
        // wrong node.
        if (node_masks_.size() != nodes.size()) {
            return false;
        }
        // Every node's floats must be there before the first is read.
        if (message.size() < frame_slots_.size() * sizeof(float)) {
            return false;
        }
        const char* in = message.data();
        std::size_t slot = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            auto& node = nodes[i];
            node.flags = static_cast<std::uint32_t>(node_masks_[i]);
            // `slot` is not reset between nodes: each one carries on where the previous one ended,
            // in step with `in`.
            for (; slot < node_slot_end_[i]; ++slot) {
                node.values[frame_slots_[slot]] = load_value<float>(in);
                in += sizeof(float);
            }
        }
        return true;
    }
    const auto& slots = raw_configurable_.channel_index();
    if (message.empty() || nodes.empty() || slots.empty()) {
        return false;
    }
    // Three nodes with 9 slots each take 3 * 9 * 2 = 54 bytes as 16-bit words and 108 as floats; a
    // frame of another size is refused.
    const std::size_t width = raw_applied_ ? sizeof(std::int16_t) : sizeof(float);
    if (message.size() != nodes.size() * slots.size() * width) {
        return false;
    }
    if (raw_applied_) {
        unpack_block<std::int16_t>(message.data(), slots, nodes);
        for (auto& node : nodes) {
            // Adds to the flags already there, whereas the masked layout above replaces them.
            node.flags |= track::kChannelsRaw;
        }
    } else {
        unpack_block<float>(message.data(), slots, nodes);
    }
    return true;
}

// Takes the same way as the listener set up at start: the change is only queued, and the reader
// thread sends it after a frame.
bool bus::status_change(const state_change& change) {
    forwarder_->offer(change);
    return true;
}

bool bus::update_take_status(const std::vector<track::basic_data_node<double>>& frame) {
    // Nothing can be sent on this link any more, so the queue is emptied instead of growing with
    // each change.
    if (!client_ || !client_->writable()) {
        forwarder_->clear();
        return true;
    }
    state_change change(state_change::Unknown);
    // The count is tested before the pop, so a change beyond the limit stays queued instead of
    // being lost. With 25 waiting, three frames send 10, 10 and 5.
    for (int sent = 0; sent < kMaxForwardedPerFrame && forwarder_->pop(change); ++sent) {
        if (!send_state_change(change, frame)) {
            end_forwarding();
            break;
        }
    }
    return true;
}

// Disconnects before clearing, so that new changes stop coming before the queue is emptied.
// Reading frames is not affected. The client must still exist, since its last error goes into the
// log line.
void bus::end_forwarding() {
    listener_.disconnect();
    forwarder_->clear();
    log::log_error("remote data source at ", address_, ", port ", port_,
                   ": state changes no longer forwarded, ",
                   write_failure(client_->last_error(), kSessionTimeout));
}

bool bus::send_state_change(const state_change& change,
                            const std::vector<track::basic_data_node<double>>& frame) {
    bp::entries values;
    bp::Command which = bp::Command::none;
    // An empty text leaves the id out of the command altogether rather than sending an empty one.
    const auto add_id = [&] {
        if (!change.text.empty()) {
            values[bp::Attribute::Id] = change.text;
        }
    };
    switch (change.code) {
    case state_change::Take:
        which = bp::Command::take;
        // Asked of the hub at the moment of sending, so it tells the present state of the take and
        // not the one at the time the change was queued.
        values[bp::Attribute::Active] =
            hub_ && hub_->is_active_take() ? bp::Value::True : bp::Value::False;
        values[bp::Attribute::Timestamp] =
            !change.text.empty() ? change.text
                                 : to_string(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                       change.timestamp));
        break;
    case state_change::SetPose:
        which = bp::Command::pose;
        add_id();
        break;
    case state_change::SetPoseMarker:
        // The same command as for a plain pose; only the marker attribute tells the two apart.
        which = bp::Command::pose;
        add_id();
        values[bp::Attribute::Marker] = bp::Value::True;
        break;
    case state_change::User:
        which = bp::Command::pipeline_select;
        add_id();
        break;
    case state_change::Timecode:
        which = bp::Command::sync;
        if (!change.text.empty()) {
            values[bp::Attribute::Data] = change.text;
        }
        // The first node that carries the system time channel supplies the timestamp for the whole
        // frame. When none does, the command goes out without one.
        for (const auto& node : frame) {
            if ((node.flags & track::kChannelSystime) == 0) {
                continue;
            }
            const double remote = node.values[track::kSlotSystime];
            log::log_line(log::log_entry::info, "remote ", remote, ", local ",
                          hub_ ? hub_->get_connect_time() : 0.0);
            values[bp::Attribute::Timestamp] =
                format::real_number<double>(kTimestampPrecision).to_string(remote);
            break;
        }
        break;
    default:
        // True because nothing was written and so nothing failed; false would make the caller end
        // forwarding for the session.
        return true;
    }
    return write_message(command(which, values));
}

// After "stop" the unit may still have frames under way, so they are read and thrown away until
// its answer appears. True leaves the session open for another start; each failure after the
// command was tried closes it.
bool bus::stop_read_from_source() {
    if (!client_) {
        return false;
    }
    if (!write_message(command(bp::Command::stop, {}))) {
        // The unit never got "stop", so no answer can end a drain. A link that broke while
        // reading was reported by the read.
        if (client_->readable()) {
            log::log_error("remote data source at ", address_, ", port ", port_,
                           ": \"stop\" not sent, ",
                           write_failure(client_->last_error(), kSessionTimeout));
        }
        close_source();
        return false;
    }
    // Frames are unpacked here only to tell whether a message still is one; the values are not
    // used.
    scratch_.assign(nodes_.size(), track::basic_data_node<double>{});
    std::string& message = frame_buffer_;
    // One read bound for the whole drain: a unit that trickles frames cannot hold it up for
    // 250 bounds in a row.
    const auto deadline = std::chrono::steady_clock::now() + kSessionTimeout;
    bool read_failed = false;
    for (int drained = 0; drained < kMaxDrained; ++drained) {
        // Emptied first, so that running out of time below does not leave an old frame to be
        // judged as the answer.
        message.clear();
        // Rounded up so that a remainder of 0.4 ms becomes 1 ms and not 0, which would end the
        // drain too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        client_->read_timeout = left;
        read_failed = !read_message(message);
        // The first message that is not a frame ends the drain, be it the answer, an error state
        // or something unreadable; it stays in `message` for the check below.
        if (read_failed || bp::is_json(message) || bp::is_xml(message) ||
            !unpack_frame(message, scratch_)) {
            break;
        }
    }
    // Puts back the normal bound, which the drain had shortened, before the session is used again.
    client_->read_timeout = kSessionTimeout;
    // The one good ending. A failed read, a spent deadline or 250 frames without an answer all
    // fall through to closing the source.
    if (bp::state_match(message, bp::State::Connected)) {
        return true;
    }
    if (read_failed) {
        // The reader's own line says only that the stop failed: this one says why.
        log::log_error(
            "remote data source at ", address_, ", port ", port_, ": ",
            request_failure(bp::Command::stop, client_->last_error(), kSessionTimeout, message));
    }
    log_error_state(message);
    close_source();
    return false;
}

} // namespace QTX::veltra::source
