// Decoding one bus frame into node samples: the per-frame path, so nothing here allocates once
// the caller's frame map holds a sample per node.

#include "devices/bus/bus_client.hpp"
#include "devices/bus/bus_commands.hpp"
#include "devices/bus/ieeehalfprecision.hpp"

#include <bit>
#include <cstring>
#include <string_view>

namespace QTX::usb {

namespace {

// A frame with header 1 is still decoded; header 2 and other nonzero values stop the stream in
// read_frame.
constexpr std::uint8_t header_good = 0;
constexpr std::uint8_t header_node_dropped = 1;
constexpr std::uint8_t header_timestep_too_short = 2;
constexpr const char* frame_read_failed_text =
    "failed to read a complete frame of data from the controller";

// The pressure channel's two values arrive as sensor counts; this maps them to their units.
constexpr double pressure_scale = 0.8057;
// Subtracted after scaling: a count of 1000 gives 1000 * 0.8057 - 0.08057 = 805.61943.
constexpr double pressure_offset = 0.08057;

// The most channel values one node block carries (4 + 4 + 3 + 1 + 2 + 9).
constexpr int max_channel_values = 23;
constexpr int full_triples = 9;
constexpr int accelerometer_triple = 3;
constexpr int extra_words = 3;

// Looks the name up at compile time. Reaching the throw is not a constant expression, so a
// misspelt channel name fails the build instead of giving a wrong slot.
consteval const track::channel_definition& channel(std::string_view name) {
    for (const auto& c : track::kChannelTable) {
        if (c.name == name) {
            return c;
        }
    }
    throw "unknown channel";
}

consteval std::uint32_t bit(std::string_view name) {
    return static_cast<std::uint32_t>(channel(name).bit);
}

consteval std::size_t slot(std::string_view name) {
    return channel(name).first;
}

// The low byte comes first: 0x34, 0x12 gives 0x1234.
std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v)); // the host is little-endian, as the wire is
    return v;
}

// True when at least one of the bits is set, not necessarily all of them.
bool has(std::int32_t flags, std::int32_t bits) {
    return (flags & bits) != 0;
}

} // namespace

// Goes by the sample's own flags, not the node settings. make_data_node sets "m" only together
// with "a" and "g", so this one bit tells nine values from three.
int num_channel_sensor(const track::basic_data_node<double>& sample) {
    return (sample.flags & bit("m")) != 0 ? full_triples : accelerometer_triple;
}

int num_channel_raw(const track::basic_data_node<double>& sample) {
    return (sample.flags & bit("M")) != 0 ? full_triples : accelerometer_triple;
}

// Builds an inactive sample whose flags name the channels to expect. The "ec", "atm" and "elev"
// bits are not set here, so decode_node writes those values only into samples that got the bits
// elsewhere.
track::basic_data_node<double> make_data_node(std::uint64_t id, const imu_settings_t& settings,
                                              bool with_time_step, double time_step) {
    const std::int32_t f = settings.channel_flags;
    const bool accelerometer_only = has(settings.device_flags, imu_device_accelerometer_only);
    track::basic_data_node<double> node{};
    node.key = id;
    node.active = false;
    node.reserved = 0;
    std::uint32_t flags = 0;
    flags |= has(f, imu_channel_gq) ? bit("Gq") : 0;
    flags |= has(f, imu_channel_gdq) ? bit("Gdq") : 0;
    flags |= has(f, imu_channel_la) ? bit("la") : 0;
    flags |= has(f, imu_channel_em) ? bit("em") : 0;
    flags |= has(settings.device_flags, imu_device_pressure) ? bit("p") : 0;
    if (has(f, imu_channel_sensor)) {
        flags |= accelerometer_only ? bit("a") : bit("a") | bit("m") | bit("g");
    }
    if (has(f, imu_channel_raw)) {
        flags |= accelerometer_only ? bit("A") : bit("A") | bit("M") | bit("G");
    }
    if (has(f, imu_channel_extra)) {
        flags |= bit("ea") | bit("eg") | bit("eq");
    }
    // read_frame asks for this on the first node of its list only, so the period appears once per
    // frame.
    if (with_time_step) {
        flags |= bit("dt");
        node.values[slot("dt")] = time_step;
    }
    node.flags = flags;
    return node;
}

bool BusClient::read_frame(frame_type& frame) {
    if (!is_reading()) {
        return false;
    }
    // A short or failed read leaves stale bytes behind; they are never decoded.
    if (!transport_->read(frame_buffer_, bus_commands::timeout_ms)) {
        error_code_ = error_read;
        error_text_ = frame_read_failed_text;
        return false;
    }
    // Only the number of samples is compared, so a matching map is reused with the flags and time
    // step it was built with. A map of the right size but with other ids fails at the lookup
    // below.
    if (frame.size() != nodes_.size()) {
        frame.clear();
        bool first = true;
        for (const auto& node : nodes_) {
            frame.try_emplace(node.id,
                              make_data_node(node.id, node.settings, first, controller_period_));
            first = false;
        }
    }

    const std::uint8_t header = frame_buffer_[0];
    if (header == header_node_dropped) {
        error_code_ = error_node_dropped;
        // The counter rises only after this test, so a run of such frames requests the error LED
        // for the first one alone.
        if (bad_packets_ == 0) {
            set_controller_led(led_status::error);
        }
        ++bad_packets_;
    } else if (header != header_good) {
        error_code_ =
            header == header_timestep_too_short ? error_timestep_too_short : error_bad_header;
        // These headers end the stream, unlike a dropped node, whose frame goes on to be decoded.
        stop();
        return false;
    }
    if (frame_buffer_.size() < bus_commands::frame_header_bytes) {
        return false;
    }

    double pressure = 0;
    double temperature = 0;
    // Bytes 1 to 4 and 5 to 8 hold two words shared by all nodes, so they are converted once per
    // frame.
    compute_atm(load_u32(&frame_buffer_[1]), load_u32(&frame_buffer_[5]), pressure, temperature);
    const double elevation = compute_elevation(pressure);

    std::size_t offset = bus_commands::frame_header_bytes;
    // The node list is usually in ascending id order, as the map is: try the next sample first.
    auto next = frame.begin();
    for (const auto& node : nodes_) {
        auto found = next != frame.end() && next->first == node.id ? next : frame.find(node.id);
        if (found != frame.end()) {
            next = std::next(found);
        }
        if (found == frame.end() ||
            !decode_node(node, found->second, offset, pressure, temperature, elevation)) {
            return false;
        }
    }
    // The node blocks must use up the frame exactly, apart from the padding; otherwise settings
    // and layout disagree. Samples have already been written by then, so a caller must not use the
    // frame after a false.
    return offset == frame_buffer_.size() - frame_padding_;
}

// Reads one node's block at offset and moves offset past it. Each part is checked against the
// bytes left before it is read, so offset stays within the buffer and size - offset cannot wrap.
bool BusClient::decode_node(const node_info& node, track::basic_data_node<double>& sample,
                            std::size_t& offset, double pressure, double temperature,
                            double elevation) const {
    const imu_settings_t& s = node.settings;
    const std::int32_t f = s.channel_flags;
    const std::uint8_t* data = frame_buffer_.data();
    const std::size_t size = frame_buffer_.size();
    double* values = sample.values.data();

    const int count = imu_settings_num_channel(&s);
    if (count > 0) {
        const bool as_float = has(f, imu_channel_float);
        // The full 23 values take 92 bytes as floats and 46 as halves.
        const std::size_t bytes = static_cast<std::size_t>(count) * (as_float ? 4 : 2);
        if (count > max_channel_values || bytes > size - offset) {
            return false;
        }
        float channel_values[max_channel_values];
        if (as_float) {
            std::memcpy(channel_values, data + offset, bytes);
        } else {
            for (int i = 0; i < count; ++i) {
                channel_values[i] = halfp_to_single(load_u16(data + offset + 2 * i));
            }
        }
        offset += bytes;

        // k walks the values in wire order. The order of the branches below is therefore part of
        // the format: moving one would shift the channels after it.
        int k = 0;
        const auto take = [&](std::size_t first, int n) {
            for (int i = 0; i < n; ++i) {
                values[first + static_cast<std::size_t>(i)] = channel_values[k++];
            }
        };
        if (has(f, imu_channel_gq)) {
            take(slot("Gq"), 4);
        }
        if (has(f, imu_channel_gdq)) {
            take(slot("Gdq"), 4);
        }
        if (has(f, imu_channel_la)) {
            take(slot("la"), 3);
        }
        if (has(f, imu_channel_em)) {
            take(slot("em"), 1);
        }
        if (has(s.device_flags, imu_device_pressure)) {
            values[slot("p")] = channel_values[k++] * pressure_scale - pressure_offset;
            values[slot("p") + 1] = channel_values[k++] * pressure_scale - pressure_offset;
        }
        if (has(f, imu_channel_sensor)) {
            const int n = num_channel_sensor(sample);
            // n comes from the sample's flags and count from the node's settings; if they
            // disagree, reading on would pass the received values.
            if (k + n > count) {
                return false;
            }
            const double ranges[3] = {s.range_accelerometer, s.range_magnetometer,
                                      s.range_gyroscope};
            for (int i = 0; i < n; ++i) {
                double v = channel_values[k++];
                // Halves carry a fraction of the sensor's range, and i / 3 picks the range: i = 4
                // lies in the magnetometer triple, where 0.5 with a range of 16 gives 8. Floats
                // are stored as they come.
                if (!as_float) {
                    v *= ranges[i / 3];
                }
                values[slot("a") + static_cast<std::size_t>(i)] = v;
            }
        }
    }

    if (has(f, imu_channel_raw)) {
        const int n = num_channel_raw(sample);
        if (static_cast<std::size_t>(2 * n) > size - offset) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            // The signed cast matters: the word 0xFFFF is stored as -1, not 65535.
            values[slot("A") + static_cast<std::size_t>(i)] =
                static_cast<std::int16_t>(load_u16(data + offset));
            offset += 2;
        }
    }

    if (has(f, imu_channel_extra)) {
        if (static_cast<std::size_t>(4 * extra_words) > size - offset) {
            return false;
        }
        // A double holds each unsigned 32-bit word without loss.
        values[slot("ea")] = load_u32(data + offset);
        values[slot("eg")] = load_u32(data + offset + 4);
        values[slot("eq")] = load_u32(data + offset + 8);
        offset += 4 * extra_words;
    }

    if ((sample.flags & bit("ec")) != 0) {
        values[slot("ec")] = temperature;
    }
    if ((sample.flags & bit("atm")) != 0) {
        values[slot("atm")] = pressure;
    }
    if ((sample.flags & bit("elev")) != 0) {
        values[slot("elev")] = elevation;
    }
    return true;
}

} // namespace QTX::usb
