/*
 * Drives a serial device through two kinds of work: streaming samples, and reading or writing its
 * configuration record. For streaming, connectTo picks a packet length, go sends the start
 * command, synchronize finds a packet boundary, packet decodes one sample per call, and stop
 * drains the line. Each sample is unpacked against the previous one, so packets must be taken in
 * order. Configuration calls first require idle(), then exchange one fixed-size record that the
 * record functions encode and decode. The streaming flag and the packet length are shared by the
 * streaming methods.
 */
#include "devices/serial/client.hpp"

#include "devices/serial/client_packet.hpp"
#include "devices/serial/client_record.hpp"

namespace QTX::usb {

namespace {

// One byte of the name field is kept back for the terminating NUL.
constexpr std::size_t max_name_size = serial_name_field_size - 1;

// Packet lengths leave out the leading sync byte, which is why the read buffers below are one byte
// larger.
constexpr std::uint64_t packet_length_14 = 14;
constexpr std::uint64_t packet_length_15 = 15;
constexpr std::uint64_t packet_length_20 = 20;
// The device type that may stream 20-byte packets though its type announces 15.
constexpr std::uint64_t type_with_long_packets = 3;
// Device types that cannot be read (their packets are not decoded by the stream reader).
constexpr std::uint64_t refused_type_first = 9;
constexpr std::uint64_t refused_type_last = 15;
// From this device type on the device wants its stop command repeated while it drains.
constexpr std::uint64_t repeat_stop_type = 2;

constexpr unsigned char start_option_flag = 2;

constexpr unsigned long record_pause = 10;

const std::string start_command = "xxx";
constexpr char start_command_end = '(';

} // namespace

// The name is a full field of NUL bytes rather than an empty string, so it can be encoded as it
// stands and reads as an empty header.
Client::Configuration::Configuration()
    : name(serial_name_field_size, '\0'), values(values_per_set, 0.0f),
      default_values(values_per_set, 0.0f) {}

// The name is left out on purpose of comparing values only, so a device that differs just in name
// counts as equal. A NaN value makes even identical sets unequal.
bool Client::Configuration::operator==(const Configuration& other) const {
    return values == other.values && default_values == other.default_values;
}

Client::Client() : packet_length(packet_length_14), value_count(values_per_set) {}

Client::~Client() {
    close();
}

// Types 0 and 1 start with 14-byte packets, 2 to 6 with 15, and the other accepted types with 20.
// This is a first assumption that synchronize may replace.
bool Client::connectTo(const std::string& name, int port_number, const std::string& path, bool flag,
                       const std::map<std::string, std::string>& type_names) {
    if (!serial.open(name, port_number, path, flag, type_names, 0)) {
        return false;
    }
    const std::uint64_t type = serial.get_device_type();
    if (type >= refused_type_first && type <= refused_type_last) {
        return false;
    }
    if (type <= 1) {
        packet_length = packet_length_14;
    } else if (type <= 6) {
        packet_length = packet_length_15;
    } else {
        packet_length = packet_length_20;
    }
    return true;
}

// Fails without touching a stream that is already running. The previous sample is dropped so the
// first packet is not decoded against one from an earlier stream.
bool Client::go(unsigned char delay, unsigned char option) {
    if (streaming) {
        return false;
    }
    previous_sample.clear();
    if (!serial.is_open()) {
        streaming = false;
        return false;
    }
    std::string command = start_command;
    // Any nonzero option is sent as the same flag value. The option and delay are raw bytes and
    // may be 0, which std::string carries without ending the command.
    command.push_back(static_cast<char>(option != 0 ? start_option_flag : 0));
    command.push_back(static_cast<char>(delay));
    command.push_back(start_command_end);
    streaming = serial.write_message(command, serial_command_timeout, serial_command_pause);
    return streaming;
}

// The exits of stop go through here, so the client leaves streaming mode even when the device
// could not be stopped.
bool Client::end_streaming(bool result) {
    streaming = false;
    previous_sample.clear();
    return result;
}

// After the stop command, packets already on their way are read and dropped until a read fails.
// The byte limit ends the loop for a device that keeps sending.
bool Client::stop() {
    if (!streaming || !serial.is_open()) {
        return end_streaming(false);
    }
    if (!serial.write_message(StopCommand, serial_command_timeout, serial_stop_pause)) {
        return end_streaming(false);
    }
    std::vector<char> drained(packet_length + 1);
    int counted = 0;
    while (serial.read(drained, serial_quiet_timeout)) {
        counted += static_cast<int>(drained.size());
        if (serial.get_device_type() >= repeat_stop_type) {
            serial.write_message(StopCommand, serial_command_timeout, serial_stop_pause);
        }
        if (counted >= serial_scan_limit) {
            return end_streaming(false);
        }
    }
    // Only a line that stayed silent is stopped; a failed read or a vanished device is not.
    return end_streaming(serial.is_open() && serial.read_timed_out());
}

// The stream is stopped first because the stop command needs the port still open. A failed stop
// does not prevent closing.
bool Client::close() {
    if (streaming) {
        stop();
    }
    serial.close();
    return true;
}

// A sync value can also occur inside a packet, so one match proves nothing; a second must follow
// exactly one packet length later. On success the next unread byte starts a packet, and the
// packets used for the check have been discarded.
bool Client::synchronize() {
    if (!streaming || !serial.is_open()) {
        return false;
    }
    std::vector<char> byte(1);
    std::vector<char> run;
    int counted = 0;
    for (;;) {
        if (!serial.read(byte, serial_command_timeout)) {
            return false;
        }
        ++counted;
        if (byte[0] != serial_packet_sync) {
            if (counted >= serial_scan_limit) {
                return false;
            }
            continue;
        }
        // A length reported by the port takes precedence over the one derived from the device
        // type.
        if (serial.get_packet_length() != 0) {
            packet_length = serial.get_packet_length();
        }
        // Holds the rest of this packet, the next sync byte and the whole packet after it: 31
        // bytes for a length of 15.
        run.resize(2 * packet_length + 1);
        if (!serial.read(run, serial_command_timeout)) {
            return false;
        }
        counted += static_cast<int>(run.size());
        if (run[packet_length] == serial_packet_sync) {
            return true;
        }
        if (serial.get_device_type() == type_with_long_packets &&
            packet_length == packet_length_15 && run[packet_length_20] == serial_packet_sync) {
            // The bytes after the second sync byte are the start of a 20-byte packet; the
            // rest of it follows.
            std::vector<char> rest(packet_length_20 - (run.size() - packet_length_20 - 1));
            if (!serial.read(rest, serial_command_timeout)) {
                return false;
            }
            packet_length = packet_length_20;
            return true;
        }
        // Both the skipped bytes and the failed runs count towards the limit, so noise on the line
        // cannot keep the search going forever.
        if (counted >= serial_scan_limit) {
            return false;
        }
    }
}

// Does not search for a boundary: if the first byte is not the sync byte the call fails, and
// synchronize has to be called to realign. A failed read leaves values as they were, while a
// failed decode empties them.
bool Client::packet(std::vector<short>& values) {
    if (!streaming) {
        return false;
    }
    packet_bytes.resize(packet_length + 1);
    if (!serial.read(packet_bytes, serial_command_timeout) ||
        packet_bytes[0] != serial_packet_sync) {
        return false;
    }
    packet_data.assign(packet_bytes.begin() + 1, packet_bytes.end());
    const std::size_t size = packet_data.size();
    if ((size != packet_length_14 && size != packet_length_15 && size != packet_length_20) ||
        !utility::unpack_sample(packet_data, previous_sample, values, serial.get_device_type())) {
        values.clear();
        return false;
    }
    // Stored only after a successful decode, so a bad packet does not replace the reference for
    // the next one.
    previous_sample = values;
    return true;
}

bool Client::flush() {
    return false;
}

bool Client::read_record(std::vector<char>& record) {
    record.assign(serial_record_size, '\0');
    return serial.write_message(ReadCommand, serial_command_timeout, serial_command_pause) &&
           serial.read(record, serial_command_timeout);
}

// Command and record go out as one message, and the record's NUL bytes are kept. Success means
// that the message was written; the record is not read back.
bool Client::send_record(const std::vector<char>& record) {
    std::string message = WriteCommand;
    message.append(record.begin(), record.end());
    return serial.write_message(message, serial_command_timeout, record_pause);
}

bool Client::fetch_record(std::vector<char>& block) {
    return idle() && read_record(block);
}

// If no record can be fetched, the caller's configuration is reset to blank instead of keeping
// stale values.
bool Client::readConfiguration(Configuration& configuration) {
    std::vector<char> block;
    if (!fetch_record(block)) {
        configuration = Configuration();
        return false;
    }
    return record::decode(block, configuration);
}

bool Client::readConfigurationC01(Configuration& configuration) {
    std::vector<char> block;
    if (!fetch_record(block)) {
        configuration = Configuration();
        return false;
    }
    return record::decode_c01(block, configuration);
}

// The reader is passed as a member pointer so both record formats share the name handling. The
// name is cut at its first NUL, or taken whole if it has none.
bool Client::read_header(std::string& header, bool (Client::*read)(Configuration&)) {
    header.clear();
    Configuration configuration;
    if (!(this->*read)(configuration)) {
        return false;
    }
    header = configuration.name.substr(0, configuration.name.find('\0'));
    return true;
}

bool Client::readHeader(std::string& header) {
    return read_header(header, &Client::readConfiguration);
}

bool Client::readHeaderC01(std::string& header) {
    return read_header(header, &Client::readConfigurationC01);
}

// The device is read first for its name and to avoid a needless write. The name inside the given
// configuration is ignored. Asking for both sets skips the comparison and always sends, but an
// empty default set reduces the record to one set.
bool Client::writeConfiguration(const Configuration& configuration, bool both) {
    if (!idle() || configuration.values.size() != value_count) {
        return false;
    }
    Configuration current;
    const bool have_current = readConfiguration(current);
    if (have_current && !both && current == configuration) {
        return true;
    }
    // The device keeps its own name: a failed read leaves current with an empty name field.
    const bool two_sets = both && !configuration.default_values.empty();
    return send_record(record::encode(current.name, configuration, two_sets));
}

bool Client::writeConfigurationC01(const Configuration& configuration, bool /*both*/) {
    if (!idle() || configuration.values.size() != value_count) {
        return false;
    }
    Configuration current;
    if (readConfiguration(current) && current == configuration) {
        return true;
    }
    return send_record(record::encode_c01(current.name, configuration));
}

// A name that is too long is refused, not shortened.
bool Client::initializeConfiguration(const std::string& name) {
    if (name.empty() || name.size() > max_name_size || !idle()) {
        return false;
    }
    return send_record(record::name_only(name, false));
}

bool Client::initializeConfigurationC01(const std::string& name) {
    if (name.empty() || name.size() > max_name_size || !idle()) {
        return false;
    }
    return send_record(record::name_only(name, true));
}

bool Client::clearConfiguration() {
    if (!idle()) {
        return false;
    }
    return send_record(std::vector<char>(serial_record_size, '\0'));
}

// Since the defaults are unchanged, writeConfiguration finds the device equal when its values
// already match them and sends nothing.
bool Client::restoreConfiguration() {
    Configuration configuration;
    if (!readConfiguration(configuration) || configuration.default_values.empty()) {
        return false;
    }
    configuration.values = configuration.default_values;
    return writeConfiguration(configuration, false);
}

// Pairs each port name with its type name; no client state is used, so no connection is needed.
std::vector<std::pair<std::string, std::string>> Client::Enumerate() {
    std::vector<std::pair<std::string, std::string>> list;
    for (auto& device : Serial::enumerate_device("", -1, "", true, {}, 0)) {
        list.emplace_back(std::move(device.name), std::move(device.type_name));
    }
    return list;
}

} // namespace QTX::usb
