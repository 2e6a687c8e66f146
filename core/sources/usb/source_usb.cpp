/*
 * Drives one serial sensor through a client object that connect_to_source creates and close_source
 * destroys. Connecting reads a text header from the device; the hardware version and accelerometer
 * flag kept from it decide the time step, start byte and channel flags used later. The expected
 * order is connect, start, repeated read_frame, stop, close, and without a client the streaming
 * and configuration calls return false. The configuration calls translate between the device's
 * flat list of 25 values and the calibration of a single node.
 */
#include "sources/usb/source_usb.hpp"

#include "configuration/data_source.hpp"
#include "foundation/log_line.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace QTX::veltra::source {

namespace {

constexpr const char* kUsbType = "usb";

// "ABC-DEFGH"
constexpr std::size_t kDeviceNameSize = 9;
// Positions count from zero: "AB1-2CDEF" has its dash at 3, the accelerometer mark '1' at 2 and
// the version digit '2' at 4.
constexpr std::size_t kDashIndex = 3;
constexpr std::size_t kAccelIndex = 2;
constexpr std::size_t kVersionIndex = 4;

// Rates in samples per second by rate index.
constexpr std::array<int, 8> kRates{50, 60, 70, 80, 90, 100, 110, 120};
constexpr double kStepWithoutRate = 0.01;
// From hardware version 10 on the device fixes its own period and needs no start byte.
constexpr std::uint64_t kFixedRateVersion = 10;
constexpr double kFixedRateStep = 0.01001;
constexpr double kMinStartPeriod = 0.001;

// The value list holds the accelerometer calibration for the low range at 0-5 and for the wide
// range at 6-11, the magnetometer at 12-17, the gyroscope at 18-23 and the sample period at 24.
constexpr std::size_t kConfigurationSize = 25;
constexpr std::size_t kCalibrationValues = 24;
constexpr std::size_t kValuesPerBlock = 6;
constexpr std::size_t kPeriodValue = 24;
// A stored period at or below this counts as not set, and the node keeps the time step it has.
constexpr double kMinPeriodValue = 1e-6;

// These must be lower case, since consume_prefix lowers the text but not the prefix.
constexpr std::string_view kPortPrefixes[] = {"com", "ttyusb", "cu.serial-", "cu.slab_usbtouart"};

// The ranges a device record gets for one hardware generation. Unused places hold zero.
struct range_table {
    std::array<float, 4> accelerometer;
    float magnetometer;
    std::array<float, 3> gyroscope;
};
constexpr range_table kRanges16{{2, 8, 0, 0}, 1600, {2000, 2000, 0}};
constexpr range_table kRanges15{{2, 8, 0, 0}, 100, {4000, 4000, 0}};
constexpr range_table kRanges12{{2, 6, 0, 0}, 100, {2000, 0, 0}};

// The rate index whose interval (1/(r + 10), 1/r] holds the period; -1 for none.
int rate_index(double period) {
    // The last rate serves just as a lower bound, so an index runs from 0 to 6. A period of 0.015
    // lies between 1/70 and 1/60 and gives 1; periods above 0.02 or not above 1/120, and NaN, give
    // -1.
    for (std::size_t i = 0; i + 1 < kRates.size(); ++i) {
        if (period <= 1.0 / kRates[i] && period > 1.0 / kRates[i + 1]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The whole prefix is compared before anything is cut, so a mismatch leaves the text intact for
// the next prefix to be tried.
bool consume_prefix(std::string_view& text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Without the cast a negative char would be undefined behaviour in tolower.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    text.remove_prefix(prefix.size());
    return true;
}

bool valid_model(std::string_view model) {
    return !model.empty() && std::all_of(model.begin(), model.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
}

// The record's arrays must have room for four accelerometer and three gyroscope ranges; the
// table's zeros overwrite old entries too.
void apply_ranges(imu_eeprom_t& record, const range_table& table) {
    std::copy(table.accelerometer.begin(), table.accelerometer.end(), record.range_accelerometer);
    record.range_magnetometer = table.magnetometer;
    std::copy(table.gyroscope.begin(), table.gyroscope.end(), record.range_gyroscope);
}

} // namespace

bool is_accel_node(const std::string& name) {
    return name.size() == kDeviceNameSize && name[kDashIndex] == '-' && name[kAccelIndex] == '1';
}

// A name of another shape gives 0, a well-formed one with an unlisted digit gives 8. "AB1-2CDEF"
// gives 11.
std::uint64_t parse_version(const std::string& name) {
    if (name.size() != kDeviceNameSize || name[kDashIndex] != '-') {
        return 0;
    }
    switch (name[kVersionIndex]) {
    case '1':
        return 10;
    case '2':
        return 11;
    case '3':
        return 12;
    case '4':
        return 16;
    default:
        return 8;
    }
}

bool parse_port_option(const std::string& name, int& port) {
    std::string_view rest = name;
    for (const auto prefix : kPortPrefixes) {
        // The result does not matter: a bare "5" has no prefix and is still a port.
        consume_prefix(rest, prefix);
    }
    std::string_view number = rest;
    // from_chars accepts a minus but no plus, so the plus is dropped by hand and "+-5" is refused.
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        if (!number.empty() && number.front() == '-') {
            return false;
        }
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Reached for an empty or non-numeric rest and for a number too large for int; the port keeps
    // its value.
    if (ec != std::errc{}) {
        return false;
    }
    // Stored even when text follows the number: "COM7x" sets 7 and returns false.
    port = value;
    return end == number.data() + number.size();
}

usb::usb(std::shared_ptr<shared_data>) {}

usb::~usb() {
    close_source();
    // close_source keeps the client when closing fails, so it is released here in either case.
    client_.reset();
}

int usb::get_plugin_api_version() const {
    return plugin::ApiVersion;
}

std::string usb::get_plugin_name() const {
    return kUsbType;
}

bool usb::is_realtime_source() const {
    return true;
}

bool usb::is_accelerometer_source() const {
    return accel_;
}

bool usb::is_bus_source() const {
    return false;
}

std::uint64_t usb::get_hardware_version() const {
    return hardware_version_;
}

double usb::compute_gselect(double requested) {
    // The negated test makes NaN give 2 as well. A request of 4 gives 6 below version 16 and 8
    // from there on.
    if (!(requested > 2)) {
        return 2;
    }
    return hardware_version_ < 16 ? 6 : 8;
}

double usb::compute_time_step(double requested) {
    if (hardware_version_ >= kFixedRateVersion) {
        return kFixedRateStep;
    }
    const int index = rate_index(requested);
    // The step is the longest period of the matching interval: 0.015 has index 1 and becomes 1/60,
    // about 0.0167.
    return index < 0 ? kStepWithoutRate : 1.0 / kRates[static_cast<std::size_t>(index)];
}

int usb::compute_channel_mask(int) {
    return static_cast<int>(track::kChannelsRaw);
}

void usb::log_client_error() const {
    if (client_ && !client_->errorString().empty()) {
        log::log_error(client_->errorString());
    }
}

bool usb::connect_to_source(const std::string& uri,
                            const std::unordered_map<std::string, int>& options) {
    // Destroys an earlier client before the new one is constructed; the assignment alone would
    // have both alive for a moment.
    client_.reset();
    client_ = std::make_unique<QTX::usb::Client>();
    int port = -1;
    // The map has no fixed order, so with several usable port options it is not settled which one
    // wins. Options with value 0 are passed over.
    for (const auto& [name, value] : options) {
        if (value != 0 && parse_port_option(name, port)) {
            break;
        }
    }
    if (!client_->connectTo(uri, port, "", true, {})) {
        // Logged first, because close_source can destroy the client that holds the message.
        log_client_error();
        close_source();
        return false;
    }
    std::string header;
    if (!client_->readHeader(header) || header.empty()) {
        log::log_error("unknown device type");
        return false;
    }
    std::string_view model = header;
    const bool acc = consume_prefix(model, "acc");
    // "imuAB0-2CDEF" leaves the model "AB0-2CDEF", hence version 11. A model of another length or
    // without the dash in place also passes, and gets version 0.
    if ((!acc && !consume_prefix(model, "imu")) || !valid_model(model)) {
        log::log_error("invalid device type");
        return false;
    }
    if (header.compare(0, 3, "acc") == 0) {
        accel_ = true;
    }
    hardware_version_ = parse_version(std::string(model));
    const auto accel = options.find("accel");
    // The option can mark a device as accelerometer-only, but a value of 0 does not undo what the
    // header said.
    if (accel != options.end() && accel->second != 0) {
        accel_ = true;
    }
    return true;
}

unsigned char usb::rate_byte(double period) const {
    if (hardware_version_ >= kFixedRateVersion) {
        return 0;
    }
    const int index = period > kMinStartPeriod ? rate_index(period) : -1;
    // The tables for versions 6 to 9 end at 100 samples per second, so index 6 (110) shares their
    // last byte. On version 8 a period of 0.01 has index 5 and gives byte 5.
    const auto limited = static_cast<std::size_t>(std::min(index, 5));
    // An index of -1 turns into a huge number in both casts, so the branches below test the index
    // before using either.
    const auto i = static_cast<std::size_t>(index);
    switch (hardware_version_) {
    case 8:
    case 9:
        return index < 0 ? DelayByte_v8[5] : DelayByte_v8[limited];
    case 7:
        return index < 0 ? DelayByte_v7[5] : DelayByte_v7[limited];
    case 6:
        return index < 0 ? DelayByte_v6[5] : DelayByte_v6[limited];
    // Version 0 also lands here, as before connecting or after an unrecognised name. This table
    // has its own byte for index 6, which doubles as the fallback.
    default:
        return index < 0 ? DelayByte_v2[6] : DelayByte_v2[i];
    }
}

bool usb::start_read_from_source(const std::vector<imu_settings_t>& settings) {
    if (!client_ || settings.empty()) {
        return false;
    }
    // The first entry alone sets the rate and range of the stream; further entries are ignored.
    const auto& first = settings.front();
    const unsigned char rate = rate_byte(static_cast<double>(first.h));
    const unsigned char wide = first.range_accelerometer > 2 ? 1 : 0;
    if (client_->go(rate, wide) && client_->synchronize()) {
        return true;
    }
    log_client_error();
    return false;
}

bool usb::read_frame(std::vector<track::basic_data_node<double>>& nodes) {
    // Flags are set just when the list is rebuilt. A caller that passes its one-node list again
    // keeps the flags, and also the old values in slots a shorter packet does not reach.
    if (nodes.size() != 1) {
        nodes.assign(1, track::basic_data_node<double>{});
        nodes[0].flags = accel_ ? track::kChannelAccRaw : track::kChannelsRaw;
    }
    if (!client_) {
        return false;
    }
    if (!client_->packet(packet_)) {
        log_client_error();
        return false;
    }
    // A device never sends more words than a sample has slots; were it to, the rest is dropped.
    const std::size_t count = std::min(packet_.size(), track::kNumDataValue - track::kSlotAccRaw);
    auto& values = nodes[0].values;
    for (std::size_t i = 0; i < count; ++i) {
        values[track::kSlotAccRaw + i] = static_cast<double>(packet_[i]);
    }
    return true;
}

bool usb::stop_read_from_source() {
    if (!client_) {
        return false;
    }
    if (client_->stop()) {
        return true;
    }
    log_client_error();
    return false;
}

bool usb::close_source() {
    if (!client_) {
        return false;
    }
    // On failure the client is kept, so closing can be tried again. After a success a second call
    // returns false.
    if (!client_->close()) {
        log_client_error();
        return false;
    }
    client_.reset();
    return true;
}

// Rate and range are handed over in start_read_from_source; a later change is refused.
bool usb::update_settings(const imu_settings_t&) {
    return false;
}

bool usb::flush_stream() {
    if (!client_) {
        return false;
    }
    if (client_->flush()) {
        return true;
    }
    log_client_error();
    return false;
}

bool usb::read_eeprom(std::vector<configuration_node>& nodes, std::vector<imu_eeprom_t>& records) {
    if (nodes.size() != 1 || records.size() != 1 || !client_) {
        return false;
    }
    QTX::usb::Client::Configuration configuration;
    if (!client_->readConfiguration(configuration)) {
        log_client_error();
        return false;
    }
    const auto& values = configuration.values;
    if (values.size() != kConfigurationSize) {
        return false;
    }
    imu_eeprom_t& record = records[0];
    if (accel_) {
        record.device_flags |= imu_device_accelerometer_only;
    }
    // The choice rests on the version in the caller's record, not on the one found when
    // connecting. Below 12 the record keeps the ranges it came with.
    if (record.hardware_version >= 16) {
        apply_ranges(record, kRanges16);
    } else if (record.hardware_version == 15) {
        apply_ranges(record, kRanges15);
    } else if (record.hardware_version >= 12) {
        apply_ranges(record, kRanges12);
    }
    std::copy_n(values.begin(), kValuesPerBlock, record.calibrate_accelerometer[0]);
    std::copy_n(values.begin() + kValuesPerBlock, kValuesPerBlock,
                record.calibrate_accelerometer[1]);
    std::copy_n(values.begin() + 2 * kValuesPerBlock, kValuesPerBlock,
                record.calibrate_magnetometer);
    // The device has one gyroscope block; a range table that lists its range twice (version 15
    // and up) gets it in both entries, since the entry picked for a range is the last that
    // matches and an empty one would hide the device's calibration.
    for (std::size_t k = 0; k < std::size(record.range_gyroscope); ++k) {
        if (k == 0 || record.range_gyroscope[k] == record.range_gyroscope[0]) {
            std::copy_n(values.begin() + 3 * kValuesPerBlock, kValuesPerBlock,
                        record.calibrate_gyroscope[k]);
        }
    }

    configuration_node& node = nodes[0];
    if (values[kPeriodValue] > kMinPeriodValue) {
        node.time_step = values[kPeriodValue];
    }
    imu_settings_t settings;
    imu_settings_init(&settings);
    imu_settings_copy_eeprom(&settings, &record);
    // The node's range must be in place before the calibration is copied, since the calibration
    // entry is picked by range.
    settings.range_accelerometer = static_cast<float>(node.gselect);
    imu_settings_copy_calibrate(&settings, &record);
    std::copy(std::begin(settings.calibrate), std::end(settings.calibrate), node.calibrate.begin());
    return true;
}

bool usb::write_eeprom(std::vector<configuration_node>& nodes, std::vector<imu_eeprom_t>&) {
    if (nodes.size() != 1 || !client_) {
        return false;
    }
    QTX::usb::Client::Configuration configuration;
    if (!client_->readConfiguration(configuration)) {
        // Writing now would store a record of zeros for everything the node does not set, the
        // calibration scales included, in the device's permanent copy.
        log_client_error();
        log::log_error("device configuration could not be read, not writing it");
        return false;
    }
    auto& values = configuration.values;
    if (values.size() != kConfigurationSize) {
        return false;
    }
    const configuration_node& node = nodes[0];
    // Just the block for the node's range is replaced, the other stays as read. With gselect 2
    // calibrate[0] goes to values[0], with 6 to values[6].
    const std::size_t accelerometer = node.gselect > 2 ? kValuesPerBlock : 0;
    for (std::size_t i = 0; i < kValuesPerBlock; ++i) {
        values[accelerometer + i] = static_cast<float>(node.calibrate[i]);
    }
    // These skip both accelerometer blocks: calibrate[6] goes to values[12] and calibrate[17] to
    // values[23].
    for (std::size_t i = kValuesPerBlock; i < node.calibrate.size(); ++i) {
        values[kValuesPerBlock + i] = static_cast<float>(node.calibrate[i]);
    }
    static_assert(kValuesPerBlock + configuration_node::kCalibrateSize == kCalibrationValues);
    values[kPeriodValue] = static_cast<float>(node.time_step);
    // The defaults are made equal to the new values, so both sets are written alike.
    configuration.default_values = values;
    return client_->writeConfiguration(configuration, false);
}

bool usb::get_channel_list(std::vector<std::string>& names) const {
    names.clear();
    return false;
}

bool usb::enumerate(std::vector<configuration_node>& nodes) {
    // Old entries are dropped first, so finding no device leaves an empty list and returns false.
    nodes.clear();
    for (const auto& [device, kind] : QTX::usb::Client::Enumerate()) {
        configuration_node node;
        if (data_source(data_source::Usb, device).to_string(node.source)) {
            node.id = kind;
            node.name = kind;
            node.gselect = 2;
            node.node_version = static_cast<double>(parse_version(device));
            node.accel = is_accel_node(device);
        }
        nodes.push_back(std::move(node));
    }
    return !nodes.empty();
}

bool usb::get_tree_doc(configuration_node&, std::string&) {
    return false;
}

// Stays empty because client errors go to the log through log_client_error.
std::string usb::error_string() const {
    return {};
}

} // namespace QTX::veltra::source
