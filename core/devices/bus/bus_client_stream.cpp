// The streaming half of the bus controller client: start, stop and single command bytes.

#include "devices/bus/bus_client.hpp"
#include "devices/bus/bus_commands.hpp"

#include <algorithm>
#include <cmath>

namespace QTX::usb {

namespace cmd = bus_commands;

namespace {

// Frames this long or shorter travel unpadded.
constexpr std::uint64_t unpadded_frame_max = 40;
// A transfer unit outside this range is taken as a corrupt EEPROM word: no padding.
constexpr std::uint64_t transfer_unit_max = 4096;
// USB status bytes that the bridge adds to every transfer unit.
constexpr std::uint64_t transfer_unit_overhead = 2;
// No sane node list makes a bigger frame (63 nodes of at most 122 bytes, padded).
constexpr std::uint64_t frame_bytes_max = 1 << 16;
constexpr std::uint8_t filter_start_bits = 0xF;
constexpr std::uint64_t max_start_reply = 64;

constexpr std::uint64_t flush_frames_unset_period = 1500;
// A controller that sends nothing at all is given up on after this many reads in a row fail,
// instead of waiting out every frame of the flush.
constexpr int flush_failures_max = 3;

constexpr int stop_rounds = 10;
constexpr int stop_reads_per_round = 100;

constexpr const char* start_failed_text = "failed to send start command to controller";
constexpr const char* flush_bad_header_text = "found bad frame header while flushing frames";
constexpr const char* flush_silent_text = "controller sent no frames while flushing frames";
constexpr const char* flush_read_failed_text =
    "failed to read frames from the controller while flushing frames";
constexpr const char* frame_too_large_text = "frame size is out of range";

} // namespace

bool BusClient::start(const std::map<std::uint64_t, imu_settings_t>& settings) {
    if (!is_connected() || is_reading()) {
        return false;
    }
    bad_packets_ = 0;
    error_code_ = error_none;
    error_text_.clear();
    frame_buffer_.clear();
    frame_padding_ = 0;
    if (led_ == led_status::connected) {
        set_controller_led(led_status::streaming);
    }

    std::uint64_t total = cmd::frame_header_bytes;
    std::uint8_t start_argument = 0;
    for (auto& node : nodes_) {
        const auto found = settings.find(node.id);
        if (found == settings.end()) {
            return false;
        }
        node.settings = found->second;
        node.num_bytes = static_cast<std::uint64_t>(imu_settings_num_bytes(&node.settings));
        total += node.num_bytes;
        if (!set_settings(node.id, node.settings)) {
            return false;
        }
        const auto filter =
            static_cast<std::uint8_t>(node.settings.filter_flags & filter_start_bits);
        if (start_argument == 0 && filter != 0) {
            start_argument = filter;
        }
    }
    if (nodes_.empty()) {
        return false;
    }

    std::uint64_t padding = 0;
    const auto unit = static_cast<std::int64_t>(eeprom_.transfer_unit);
    if (total > unpadded_frame_max && eeprom_.version > 1 && unit > 0 &&
        static_cast<std::uint64_t>(unit) <= transfer_unit_max) {
        const auto u = static_cast<std::uint64_t>(unit);
        const std::uint64_t units = (total + u - 1) / u;
        padding = units * u - total;
        total = units * u;
        if (total <= frame_bytes_max) {
            transport_->set_buffer_size(units * (u + transfer_unit_overhead));
        }
    }
    if (total > frame_bytes_max) {
        error_text_ = frame_too_large_text;
        return false;
    }

    std::uint8_t reply[1] = {0};
    if (!send_command_read(cmd::start, start_argument, reply, cmd::timeout_ms)) {
        error_text_ = start_failed_text;
        return false;
    }
    if (reply[0] < 1 || reply[0] > max_start_reply || reply[0] != nodes_.size()) {
        set_controller_led(led_status::start_failed);
        return false;
    }
    frame_padding_ = padding;
    frame_buffer_.assign(total, 0);
    if (!flush_frames()) {
        return false;
    }
    return is_reading();
}

bool BusClient::flush_frames() {
    // Two seconds of frames.
    std::uint64_t frames = flush_frames_unset_period;
    if (controller_period_ > cmd::min_period) {
        frames = 2 * static_cast<std::uint64_t>(std::floor(1.0 / controller_period_ + 0.5));
    }
    int failures = 0;
    for (std::uint64_t i = 0; i < frames && is_reading(); ++i) {
        if (!transport_->read(frame_buffer_, cmd::timeout_ms)) {
            // A stream that cannot be read now would fail at the first frame read; the caller
            // learns it here, from start, with the reason.
            if (transport_->last_read_failed()) {
                return give_up_flush(flush_read_failed_text);
            }
            if (++failures >= flush_failures_max) {
                return give_up_flush(flush_silent_text);
            }
            continue;
        }
        failures = 0;
        if (frame_buffer_[0] != 0) {
            error_code_ = error_bad_header;
            error_text_ = flush_bad_header_text;
            stop();
            return false;
        }
        const auto payload = std::span(frame_buffer_).subspan(cmd::frame_header_bytes);
        if (std::any_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b != 0; })) {
            break;
        }
    }
    return true;
}

bool BusClient::give_up_flush(const char* text) {
    error_code_ = error_read;
    error_text_ = text;
    stop();
    return false;
}

bool BusClient::readBytes(std::vector<std::uint8_t>& buffer) {
    if (!is_reading() || !transport_->read(buffer, cmd::timeout_ms)) {
        buffer.clear();
        return false;
    }
    return true;
}

bool BusClient::send_command_streaming(std::uint8_t command, std::uint8_t argument) {
    if (!is_reading() || (command & ~cmd::stream_command_bits) != 0 ||
        (argument & cmd::stream_command_bits) != 0) {
        return false;
    }
    const std::uint8_t byte[1] = {static_cast<std::uint8_t>(command | argument)};
    return transport_->write(byte, cmd::timeout_ms);
}

bool BusClient::set_sample_flags(std::int32_t flags) {
    if (flags < 0 || flags > 0xFF) {
        return false;
    }
    return send_command_streaming(cmd::stream_sample_flags, static_cast<std::uint8_t>(flags));
}

bool BusClient::stop() {
    bool stopped = false;
    bool lost = false;
    for (int round = 0; round < stop_rounds && is_reading() && !stopped && !lost; ++round) {
        if (!send_command_streaming(cmd::stream_stop, 0)) {
            continue;
        }
        for (int i = 0; i < stop_reads_per_round; ++i) {
            if (!transport_->read(frame_buffer_, cmd::stop_read_timeout_ms)) {
                // A read that times out means the line has gone quiet; one that fails in the
                // driver means the device is gone and nothing is known about the stream.
                lost = transport_->last_read_failed();
                stopped = !lost;
                break;
            }
        }
    }
    frame_buffer_.clear();
    frame_padding_ = 0;
    if (is_connected()) {
        if (bad_packets_ != 0) {
            set_controller_power_mode(power_mode::after_bad_packets);
        } else if (error_code_ == error_timestep_too_short || error_code_ == error_bad_header) {
            set_controller_led(led_status::error);
        } else if (led_ == led_status::streaming || led_ == led_status::source_active) {
            set_controller_led(led_status::connected);
        }
    }
    return stopped;
}

bool BusClient::is_overrun() {
    return transport_ && transport_->is_overrun();
}

} // namespace QTX::usb
