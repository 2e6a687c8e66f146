/*
 * Drives the bus controller outside streaming: opening it, listing its nodes, moving EEPROM images
 * and settings, and reading status. Public calls check their arguments, then go through one of two
 * private exchanges, one that reads a reply and one that sends a payload between two
 * acknowledgements. Both refuse to run while frames are streaming. A session starts with connect,
 * then enumerate, whose node list the streaming code and the status figures work from. The LED
 * state, the controller period and the EEPROM image are cached here, and later calls act on those
 * copies.
 */
#include "devices/bus/bus_client.hpp"

#include "devices/bus/bus_commands.hpp"
#include "foundation/public.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <set>

namespace QTX::usb {

namespace cmd = bus_commands;

namespace {

constexpr int ping_attempts = 5;
constexpr std::size_t enumerate_reply_bytes = 128;
constexpr double min_pressure_reference = 1e-6;
// Megabits per second for each byte of a frame sent once per controller period.
constexpr double megabits_per_byte = 8e-6;

// The span views the record's own storage, so a read into it fills the record in place, and the
// record must outlive the span.
template <typename Record> std::span<std::uint8_t> bytes_of(Record& record) {
    return {reinterpret_cast<std::uint8_t*>(&record), sizeof(Record)};
}

template <typename Record> std::span<const std::uint8_t> bytes_of(const Record& record) {
    return {reinterpret_cast<const std::uint8_t*>(&record), sizeof(Record)};
}

template <typename Record> bool checksum_right(const Record& record) {
    return record.checksum == utility::make_checksum(record);
}

// Ids count from 0 but names from 1: id 0 ends in "01" and id 63 in "64".
std::string node_name(std::uint64_t id) {
    char text[16];
    std::snprintf(text, sizeof(text), "%s%02u", veltra::Public::Name,
                  static_cast<unsigned>(id + 1));
    return text;
}

std::string error_text_of(std::int32_t code) {
    switch (code) {
    case BusClient::error_none:
        return "";
    case BusClient::error_node_dropped:
        return "node dropped out";
    case BusClient::error_timestep_too_short:
        return "controller time step is too short for configured data channels to transfer";
    case BusClient::error_bad_header:
        return "frame header is bad";
    case BusClient::error_read:
        return "failed to read data from device";
    default:
        return "unknown error";
    }
}

} // namespace

BusClient::BusClient() = default;

BusClient::~BusClient() {
    close();
}

bool BusClient::is_connected() const {
    return transport_ && transport_->is_open();
}

// A non-empty frame buffer is itself the streaming flag: start sizes it and stop empties it, so
// code that resizes it also changes which commands are accepted.
bool BusClient::is_reading() const {
    return is_connected() && !frame_buffer_.empty();
}

// A specific text set by a streaming operation wins over the general text for the code.
std::string BusClient::get_error_string() const {
    return error_text_.empty() ? error_text_of(error_code_) : error_text_;
}

// Refused while streaming, when the incoming bytes are frames and could not be told from a reply.
// The timeout given applies to the reply only; the request goes out under the fixed command
// timeout.
bool BusClient::send_command_read(std::uint8_t code, std::uint8_t argument,
                                  std::span<std::uint8_t> reply, std::uint64_t timeout_ms) {
    if (is_reading() || reply.empty() || !is_connected()) {
        return false;
    }
    const std::uint8_t request[2] = {code, argument};
    return transport_->write(request, cmd::timeout_ms) && transport_->read(reply, timeout_ms);
}

// Four steps: request, acknowledgement, payload, second acknowledgement. A zero byte means
// accepted, and the payload is sent only after the first one.
bool BusClient::send_command_write(std::uint8_t code, std::uint8_t argument,
                                   std::span<const std::uint8_t> payload,
                                   std::uint64_t timeout_ms) {
    if (is_reading() || !is_connected()) {
        return false;
    }
    const std::uint8_t request[2] = {code, argument};
    if (!transport_->write(request, cmd::timeout_ms)) {
        return false;
    }
    // An acknowledgement that never arrives reads as a refusal.
    std::uint8_t ack[1] = {1};
    transport_->read(ack, timeout_ms);
    if (ack[0] != 0 || !transport_->write(payload, timeout_ms)) {
        return false;
    }
    // The first acknowledgement left 0 here; without this reset a second one that never arrives
    // would read as success.
    ack[0] = 1;
    transport_->read(ack, timeout_ms);
    return ack[0] == 0;
}

bool BusClient::connect(int index) {
    clear();
    transport_ = std::make_unique<BusD2xx>();
    transport_->set_baud_rate(BusBaudRate);
    if (index >= 0) {
        const auto i = static_cast<std::uint64_t>(index);
        if (!BusD2xx::is_device(i) || !transport_->select_device(i)) {
            return false;
        }
    } else if (!transport_->select_any_device()) {
        return false;
    }
    if (!transport_->open()) {
        return false;
    }
    std::array<std::uint8_t, 4> reply{};
    bool answered = false;
    // Repeats only while no reply arrives. The first reply ends the loop, and a non-zero first
    // byte in it fails the connection without another ping.
    for (int attempt = 0; attempt < ping_attempts && !answered; ++attempt) {
        reply.fill(0xFF);
        answered = send_command_read(cmd::ping, 0, reply, cmd::ping_timeout_ms);
    }
    if (!answered || reply[0] != 0) {
        return false;
    }
    // The result is not checked, so an unreadable EEPROM does not prevent connecting. The image
    // then stays zeroed by clear(), which leaves the UUID empty and the frames unpadded.
    read_controller_eeprom(eeprom_);
    if (led_ == led_status::off || led_ == led_status::idle) {
        set_controller_led(led_status::connected);
    }
    return true;
}

BusClient::node_list BusClient::EnumerateDevice() {
    std::vector<std::uint64_t> indices;
    BusD2xx::list_pathname(indices);
    node_list out;
    for (const std::uint64_t index : indices) {
        out.emplace_back(index, std::string());
    }
    return out;
}

bool BusClient::enumerate(node_list& nodes) {
    nodes.clear();
    if (!is_connected() || is_reading()) {
        return false;
    }
    // The old list goes before the request is sent, so a failed exchange leaves no nodes, and
    // start refuses to run without them.
    nodes_.clear();
    std::array<std::uint8_t, enumerate_reply_bytes> reply{};
    if (!send_command_read(cmd::enumerate, 0, reply, cmd::timeout_ms)) {
        return false;
    }
    const std::size_t n = reply[0];
    std::set<std::uint64_t> present;
    // The reply holds the count, then an id and chain byte per node: with n = 2 the pairs are at
    // bytes 1, 2 and 3, 4. The count is checked before it is used to index; a larger one leaves
    // the list empty and the result false.
    if (n <= cmd::max_nodes) {
        for (std::size_t i = 0; i < n; ++i) {
            node_info node;
            node.id = reply[1 + 2 * i];
            node.chain = reply[2 + 2 * i];
            // One id out of range discards the whole node list, so the call returns false even if
            // earlier ids were good.
            if (node.id > cmd::max_nodes) {
                nodes_.clear();
                break;
            }
            nodes_.push_back(node);
            present.insert(node.id);
        }
    }
    for (const std::uint64_t id : present) {
        nodes.emplace_back(id, node_name(id));
    }
    // The set merged repeated ids, so the sizes differ when a node is reported twice: ids 5, 5, 7
    // give three entries but two names, and the result is false.
    return !nodes_.empty() && nodes_.size() == nodes.size();
}

bool BusClient::read_eeprom(std::uint64_t node, imu_eeprom_t& eeprom) {
    if (!is_connected() || node >= cmd::node_id_limit) {
        return false;
    }
    imu_eeprom_t reply{};
    if (!send_command_read(cmd::read_eeprom, static_cast<std::uint8_t>(node), bytes_of(reply),
                           cmd::timeout_ms)) {
        return false;
    }
    // The caller's record is replaced before the checksum is judged: false may come with a
    // received image, while a failed transfer leaves the record untouched.
    eeprom = reply;
    return checksum_right(eeprom);
}

// The checksum is verified, not computed, so the caller must set it after the last change to the
// image.
bool BusClient::write_eeprom(std::uint64_t node, const imu_eeprom_t& eeprom) {
    if (!is_connected() || node >= cmd::node_id_limit || !checksum_right(eeprom)) {
        return false;
    }
    return send_command_write(cmd::write_eeprom, static_cast<std::uint8_t>(node), bytes_of(eeprom),
                              cmd::timeout_ms);
}

bool BusClient::read_controller_eeprom(imu_controller_eeprom_t& eeprom) {
    if (!is_connected()) {
        return false;
    }
    imu_controller_eeprom_t reply{};
    if (!send_command_read(cmd::read_controller_eeprom, 0, bytes_of(reply), cmd::timeout_ms)) {
        return false;
    }
    eeprom = reply;
    if (checksum_right(eeprom)) {
        return true;
    }
    // Controllers written by older tools carry a checksum that does not match; the image is
    // still taken when it looks written at all.
    return eeprom.version != 0 && eeprom.checksum != 0;
}

bool BusClient::write_controller_eeprom(const imu_controller_eeprom_t& eeprom) {
    if (!is_connected() || !checksum_right(eeprom)) {
        return false;
    }
    return send_command_write(cmd::write_controller_eeprom, 0, bytes_of(eeprom), cmd::timeout_ms);
}

bool BusClient::set_settings(std::uint64_t node, const imu_settings_t& settings) {
    if (!is_connected() || node >= cmd::node_id_limit) {
        return false;
    }
    return send_command_write(cmd::settings, static_cast<std::uint8_t>(node), bytes_of(settings),
                              cmd::timeout_ms);
}

bool BusClient::set_controller_timestep(const imu_controller_timestep_t& timestep) {
    if (!is_connected() ||
        !send_command_write(cmd::timestep, 0, bytes_of(timestep), cmd::timeout_ms)) {
        return false;
    }
    // Taken over only once the controller has accepted it, since the status rates and the length
    // of the start flush are derived from this period.
    controller_period_ = static_cast<double>(timestep.h_bus);
    return true;
}

bool BusClient::get_controller_status(imu_controller_status_t& status) {
    if (!is_connected()) {
        return false;
    }
    imu_controller_status_t reply{};
    const bool ok = send_command_read(cmd::status, 0, bytes_of(reply), cmd::timeout_ms);
    // Copied even when the read failed, so the caller's old figures never survive a failed call.
    status = reply;
    // Bytes 72..107 are the host's own figures.
    std::memset(&status.num_node, 0,
                offsetof(imu_controller_status_t, tail_marker) -
                    offsetof(imu_controller_status_t, num_node));
    if (!ok) {
        return false;
    }
    // The byte counts were set by the last start and are 0 after a fresh enumerate. A node on a
    // chain other than 0 or 1 counts in num_node but in neither chain's figures.
    for (const auto& node : nodes_) {
        if (node.chain <= 1) {
            status.num_node_chain[node.chain] += 1;
            status.chain_bytes[node.chain] += static_cast<std::uint32_t>(node.num_bytes);
        }
    }
    status.frame_bytes = 9 + status.chain_bytes[0] + status.chain_bytes[1];
    status.num_node = static_cast<std::uint32_t>(nodes_.size());
    // Guards the division against a period near zero. For example, 500 bytes every 0.01 s give k =
    // 0.0008 and 0.4 megabits per second.
    if (controller_period_ > cmd::min_period) {
        const double k = megabits_per_byte / controller_period_;
        status.output_mbps = static_cast<float>(status.frame_bytes * k);
        status.chain_mbps[0] = static_cast<float>(status.chain_bytes[0] * k);
        status.chain_mbps[1] = static_cast<float>(status.chain_bytes[1] * k);
    }
    return true;
}

bool BusClient::set_controller_power_mode(power_mode mode) {
    if (!is_connected()) {
        return false;
    }
    std::uint8_t reply[1] = {0};
    return send_command_read(cmd::power_mode, static_cast<std::uint8_t>(mode), reply,
                             cmd::timeout_ms);
}

// While streaming the state goes out as a single byte with no reply; otherwise it is a request
// with a one-byte reply whose value is not examined. The cached state changes only on success, and
// start, stop and close decide by it.
bool BusClient::set_controller_led(led_status state) {
    const auto value = static_cast<std::uint8_t>(state);
    bool ok = false;
    if (is_reading()) {
        ok = send_command_streaming(cmd::stream_led, value);
    } else if (is_connected()) {
        std::uint8_t reply[1] = {0};
        ok = send_command_read(cmd::led, value, reply, cmd::timeout_ms);
    }
    if (ok) {
        led_ = state;
    }
    return ok;
}

bool BusClient::get_controller_led(led_status& state) const {
    // This is the last state set successfully from here; the controller is not asked.
    state = led_;
    return is_connected();
}

bool BusClient::set_self_test_mode(std::uint64_t node, self_test_mode mode) {
    if (!is_connected() || node >= cmd::node_id_limit) {
        return false;
    }
    const std::uint8_t payload[1] = {static_cast<std::uint8_t>(mode)};
    return send_command_write(cmd::self_test, static_cast<std::uint8_t>(node), payload,
                              cmd::timeout_ms);
}

bool BusClient::run_rtc(std::uint8_t code, std::int32_t& result) {
    // Zeroed first, so a failed call also yields 0; only the return value tells that from a result
    // of 0.
    result = 0;
    std::uint8_t reply[4] = {0, 0, 0, 0};
    if (!is_connected() || is_reading() ||
        !send_command_read(code, 0, reply, cmd::rtc_timeout_ms)) {
        return false;
    }
    std::memcpy(&result, reply, sizeof(result));
    return true;
}

bool BusClient::run_controller_rtc_calibrate(std::int32_t& result) {
    return run_rtc(cmd::rtc_calibrate, result);
}

bool BusClient::run_controller_rtc_test_calibration(std::int32_t& result) {
    return run_rtc(cmd::rtc_test_calibration, result);
}

std::string BusClient::get_uuid() const {
    if (eeprom_.version <= 0 || eeprom_.uuid[0] == 0) {
        return {};
    }
    // Takes the field at its full width, without looking for a terminator.
    return std::string(eeprom_.uuid, sizeof(eeprom_.uuid));
}

bool BusClient::set_controller_pressure_reference(double hpa) {
    // Written as a negated comparison so that NaN is refused too. The reference is the divisor in
    // compute_elevation and must stay above zero.
    if (!(hpa > min_pressure_reference)) {
        return false;
    }
    pressure_reference_ = hpa;
    return true;
}

bool BusClient::close() {
    // Stopping comes first: it needs the open transport, and it empties the frame buffer, so the
    // LED command below goes out as an ordinary request. It can also bring a streaming LED back to
    // connected, which the next test relies on.
    if (is_reading()) {
        stop();
    }
    if (transport_ && led_ == led_status::connected) {
        set_controller_led(led_status::off);
    }
    if (transport_) {
        transport_->close();
    }
    clear();
    return true;
}

// Drops all state tied to the device without sending it anything, so a running stream must be
// stopped beforehand. The pressure reference and the controller period are kept for the next
// connection.
void BusClient::clear() {
    if (transport_ && transport_->is_open()) {
        transport_->close();
    }
    transport_.reset();
    frame_buffer_.clear();
    frame_buffer_.shrink_to_fit();
    nodes_.clear();
    frame_padding_ = 0;
    bad_packets_ = 0;
    error_code_ = error_none;
    error_text_.clear();
    std::memset(&eeprom_, 0, sizeof(eeprom_));
    led_ = led_status::off;
}

} // namespace QTX::usb
