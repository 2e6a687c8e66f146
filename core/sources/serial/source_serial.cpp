/*
 * Connects to a bus controller through BusClient and turns its frames into one sample per sensor
 * node. connect_to_source opens the client and enumerate_client fills node_list_, whose order is
 * the contract for everything after: settings, samples and node memory records are matched to it
 * by position. start_read_from_source then sends the period and the settings, and read_frame
 * delivers frames, feeds the loss check and applies LED changes. State changes of the hub reach
 * the reader only through the mutex-guarded take_indicator. close_source drops the client and all
 * that enumeration filled.
 */
#include "sources/serial/source_serial.hpp"

#include "configuration/data_source.hpp"
#include "configuration/path_search.hpp"
#include "devices/records/imu_checksum.hpp"
#include "foundation/log_line.hpp"
#include "foundation/public.hpp"
#include "foundation/uuid.hpp"
#include "foundation/whole_file.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/bus_controller_range.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>

namespace QTX::veltra::source {

namespace {

constexpr const char* kSerialType = "serial";
constexpr const char* kPortSuffix = ":port=";
constexpr const char* kPortOption = "port";
constexpr const char* kDefinitionSetting = "kavrel_definition";
constexpr const char* kPressureSetting = "atmospheric_pressure";
constexpr const char* kTimeStepSetting = "imu_time_step";
constexpr const char* kHiresSetting = "imu_hires_float";
constexpr const char* kMagnetometerRateSetting = "imu_magnetometer_rate";

constexpr double kNodeRange = 8;
constexpr double kMinRequestedStep = 1e-6;
constexpr double kDefaultStep = 0.01;
constexpr double kMinStep = 0.001;
constexpr double kMaxStep = 0.05;
// Without readable versions the nodes count as this hardware.
constexpr std::uint64_t kFallbackVersion = 14;
constexpr int kChannelMaskAllowed = 0x7f87713;
// Each of its bits lies inside kChannelMaskAllowed, so the default passes the same mask that
// requests do.
constexpr int kChannelMaskDefault = 0x1100013;
constexpr double kDefaultMagnetometerRate = 100;
// The settings record's second magnetometer rate figure.
constexpr double kMagnetometerRateFactor = 4;
constexpr float kStepTolerance = 1.1920929e-6f;
constexpr std::int32_t kSampleFlagBits = 0xF;
// Not among the bits of kChannelMaskAllowed, so compute_channel_mask strips it from a request;
// start_read_from_source sets it after that, from the hires setting.
constexpr std::int32_t kFloatValues = 0x40;
constexpr std::size_t kUuidOffset = 16;
// imu_eeprom_t: the node id word.
constexpr std::size_t kNodeIdOffset = 8;
// configuration_node::flags: the tree document came from a local definition file.
constexpr std::uint32_t kFlagLocalDefinition = 0x20;

using led = QTX::usb::BusClient::led_status;

configuration_node enumerated_node(const std::string& id, const std::string& source) {
    configuration_node node(id, id, source);
    node.gselect = kNodeRange;
    node.time_step = kDefaultStep;
    return node;
}

// The address every node's source text starts with; connect_to_source parses those texts back to
// find the channels.
std::string bus_address() {
    std::string text;
    data_source(data_source::Serial, serial::kBusUri).to_string(text);
    return text;
}

// Reads the uuid from its byte offset inside the raw record. The text stays empty when the bytes
// do not convert.
std::string node_uuid(const imu_eeprom_t& record) {
    utility::uuid value;
    std::string text;
    if (value.from_buffer(reinterpret_cast<const char*>(&record) + kUuidOffset)) {
        value.to_string(text);
    }
    return text;
}

} // namespace

double make_time_step(const double& requested) {
    // Negated so that NaN, which fails every comparison, takes the default as well. So 0 gives
    // 0.01, 0.0005 is raised to 0.001 and 0.2 is cut to 0.05.
    if (!(requested >= kMinRequestedStep)) {
        return kDefaultStep;
    }
    return std::clamp(requested, kMinStep, kMaxStep);
}

bool is_accel_node(const imu_eeprom_t& record) {
    return (record.device_flags & imu_device_accelerometer_only) != 0;
}

bool is_pressure_node(const imu_eeprom_t& record) {
    return (record.device_flags & imu_device_pressure) != 0;
}

bool node_has_led(const unsigned long&) {
    return false;
}

// Counts the takes that are on, so the LED needs a change only when the count leaves zero or
// returns to it. With the reader keeping up, on, on, off, off counts 1, 2, 1, 0 and leaves a
// change pending after the first and the last. Any other code touches neither the count nor what
// is pending.
void take_indicator::change(int code, bool take_active) {
    const bool on =
        code == state_change::TakeStartRemote || (code == state_change::Take && take_active);
    const bool off =
        code == state_change::TakeStopRemote || (code == state_change::Take && !take_active);
    bool already_off = false;
    {
        std::lock_guard lock(mutex_);
        if (on) {
            pending_ = count_ == 0 ? switched_on : none;
            ++count_;
        } else if (off) {
            pending_ = switched_off;
            // The count is unsigned, so an off without an on must not decrement it: 0 - 1 would
            // wrap to a huge count and hold the LED on. The change stays pending, which lets the
            // reader put a leftover LED state right.
            if (count_ == 0) {
                already_off = true;
            } else if (--count_ > 0) {
                pending_ = none;
            }
        }
    }
    // Logged after the lock is released, so the reader thread never waits for the log.
    if (already_off) {
        log::log_error("take status indicator already disabled");
    }
}

// Reading the count and clearing the change happen under one lock, so a change that arrives in
// between cannot be lost. The caller gets the count, not the direction: after an on and an off
// between two frames it sees 0, the latest state.
bool take_indicator::take_pending(std::uint64_t& count) {
    std::lock_guard lock(mutex_);
    if (pending_ == none) {
        return false;
    }
    count = count_;
    pending_ = none;
    return true;
}

void take_indicator::reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
    pending_ = none;
}

serial::serial(std::shared_ptr<shared_data> hub)
    : hub_(std::move(hub)), indicator_(std::make_shared<take_indicator>()) {}

serial::~serial() {
    close_source();
}

int serial::get_plugin_api_version() const {
    return plugin::ApiVersion;
}

std::string serial::get_plugin_name() const {
    return kSerialType;
}

bool serial::is_realtime_source() const {
    return true;
}

bool serial::is_accelerometer_source() const {
    return false;
}

bool serial::is_bus_source() const {
    return true;
}

std::uint64_t serial::get_hardware_version() const {
    return hardware_version_;
}

// Uses the version found by connect_to_source; before a connection that is 0, so ranges are to be
// asked for afterwards.
double serial::compute_gselect(double r) {
    return bus_controller_range(hardware_version_, r);
}

// Also stores the result, which start_read_from_source uses as the controller period and as the
// upper limit of the nodes' own step.
double serial::compute_time_step(double requested) {
    time_step_ = make_time_step(requested);
    return time_step_;
}

// Drops the bits that are not allowed and falls back to the default when nothing remains: a
// request of 0x8 has no allowed bit and gives 0x1100013, while 0x9 gives 0x1.
int serial::compute_channel_mask(int requested) {
    const int mask = requested & kChannelMaskAllowed;
    return mask != 0 ? mask : kChannelMaskDefault;
}

std::string serial::display_name(const std::string& name) const {
    return hub_ ? hub_->name_mapping(name) : name;
}

void serial::read_definition() {
    // Cleared before anything can fail, so a definition that is no longer set or readable does not
    // live on; get_tree_doc takes an empty text as no document.
    definition_.clear();
    std::string name;
    if (!hub_ || !hub_->read_system_nvp(kDefinitionSetting, name) || name.empty()) {
        return;
    }
    if (const auto found = hub_->hold_config_file(name)) {
        std::string text;
        std::string why;
        if (file_to_string(found->held, text, why)) {
            definition_ = std::move(text);
        }
    }
}

// Only appends to nodes and node_list, so several controllers can share one list. The controller
// comes first and its sensor nodes follow in the order of their node_list entries. It returns
// false, with nothing appended, when the client lists no nodes.
bool serial::enumerate_client(QTX::usb::BusClient& client, std::vector<configuration_node>& nodes,
                              std::vector<std::pair<unsigned long, bool>>& node_list,
                              unsigned long& hardware_version, const unsigned long& port) {
    hardware_version = 0;
    QTX::usb::BusClient::node_list listed;
    if (!client.enumerate(listed) || listed.empty()) {
        return false;
    }
    const std::string bus_source = bus_address();
    std::string controller_source = bus_source;
    // Port 0 adds no suffix, so the first port and an unspecified one give the same address; port
    // 2 ends in ":port=2".
    if (port != 0) {
        controller_source += kPortSuffix + std::to_string(port);
    }
    configuration_node controller = enumerated_node(display_name(kBusUri), controller_source);
    controller.bus = true;
    controller.uuid = client.get_uuid();
    nodes.push_back(controller);
    // Kept as an index, since the push_back calls below may move the vector's storage and would
    // leave a reference dangling.
    const std::size_t controller_index = nodes.size() - 1;

    // Sensor nodes by display name, then id; the first of equal keys stays.
    std::map<std::pair<std::string, unsigned long>, configuration_node> sorted;
    std::set<std::uint64_t> versions;
    for (const auto& [id, type_name] : listed) {
        const std::string shown = display_name(type_name);
        configuration_node node = enumerated_node(shown, bus_source + "/" + type_name);
        node.parent = controller.id;
        imu_eeprom_t record;
        // A node whose memory cannot be read stays in the list, without uuid or version, because
        // its samples still need a place in the frame order.
        if (client.read_eeprom(id, record)) {
            node.node_version = record.hardware_version;
            node.accel = is_accel_node(record);
            node.uuid = node_uuid(record);
            versions.insert(static_cast<std::uint64_t>(record.hardware_version));
        }
        sorted.try_emplace({shown, id}, std::move(node));
    }
    // One pass fills both lists, which keeps their order the same; the move is possible because
    // the map is not used again.
    for (auto& [key, node] : sorted) {
        node_list.emplace_back(key.second, node.accel);
        nodes.push_back(std::move(node));
    }

    // hardware_version is set only when all readable nodes agree. Nodes of versions 14 and 15
    // leave it at 0, and so does a bus without readable versions; both are logged, neither makes
    // the enumeration fail.
    if (versions.empty()) {
        log::log_error("no ", Public::Name, " version information found on the serial ",
                       Public::NameBus);
    } else if (versions.size() > 1) {
        log::log_error("mismatched ", Public::Name, " versions on the serial ", Public::NameBus);
    } else {
        hardware_version = *versions.begin();
        nodes[controller_index].node_version = static_cast<double>(hardware_version);
    }
    read_definition();
    return true;
}

bool serial::connect_to_source(const std::string& uri,
                               const std::unordered_map<std::string, int>& options) {
    client_ = std::make_unique<QTX::usb::BusClient>();
    const auto port = options.find(kPortOption);
    // A missing or negative port becomes -1 for connect, and 0 for enumerate_client, where it
    // means no port suffix.
    const int index = port != options.end() && port->second >= 0 ? port->second : -1;
    if (!client_->connect(index)) {
        close_source(); // a failed ping leaves the transport open: close it
        return false;
    }
    unsigned long version = 0;
    if (!enumerate_client(*client_, nodes_, node_list_, version,
                          static_cast<unsigned long>(std::max(index, 0)))) {
        close_source();
        return false;
    }
    for (const auto& node : nodes_) {
        data_source address;
        if (node.bus || !address.from_string(node.source) ||
            address.get_type() != data_source::Serial) {
            continue;
        }
        const std::string& node_uri = address.get_uri();
        // Keeps what follows the given uri and a slash: for "Bus", a node uri of "Bus/abc" becomes
        // the channel "abc". The size is tested first, so the index of the slash is within the
        // string and the rest is not empty.
        if (node_uri.size() > uri.size() + 1 && node_uri.compare(0, uri.size(), uri) == 0 &&
            node_uri[uri.size()] == '/') {
            std::string rest = node_uri.substr(uri.size() + 1);
            if (rest != uri) {
                channels_.push_back(std::move(rest));
            }
        }
    }
    // Raises the version to at least 14, which also covers the 0 that enumerate_client leaves for
    // missing or mixed versions.
    hardware_version_ = std::max<std::uint64_t>(version, kFallbackVersion);

    imu_controller_status_t status;
    client_->get_controller_status(status);
    double pressure = 0;
    if (hub_ && hub_->read_system_value<double>(kPressureSetting, pressure)) {
        client_->set_controller_pressure_reference(pressure);
    }
    return true;
}

// Needs a connected client and one settings record per node_list_ entry, in the same order. The
// step and magnetometer rate are worked out once in base_settings, then copied over each node's
// own timing so that all nodes run alike.
bool serial::start_read_from_source(const std::vector<imu_settings_t>& settings) {
    if (!client_) {
        return false;
    }
    double node_step = time_step_;
    bool hires = false;
    double magnetometer_rate = kDefaultMagnetometerRate;
    if (hub_) {
        double value = 0;
        if (hub_->read_system_value<double>(kTimeStepSetting, value)) {
            node_step = value;
        }
        if (hub_->read_system_value<double>(kHiresSetting, value) && value > 0) {
            hires = true;
        }
        if (hub_->read_system_value<double>(kMagnetometerRateSetting, value) && value > 0) {
            magnetometer_rate = value;
        }
    }
    // A node may step faster than the bus sends but not slower, or frames would go out without a
    // new sample. With a controller period of 0.01, a setting of 0.02 is cut to 0.01 and 0.005 is
    // kept.
    if (node_step > time_step_) {
        log::log_line(log::log_entry::warn, "decreasing ", Public::Name, " time step to match ",
                      Public::NameBus, " output data rate");
        node_step = time_step_;
    }

    compute_time_step(time_step_);
    imu_controller_timestep_t period;
    imu_controller_timestep_init_h(&period, static_cast<float>(time_step_));

    imu_settings_t base_settings;
    if (settings.empty()) {
        imu_settings_init(&base_settings);
        imu_settings_init_version(&base_settings, static_cast<int>(kFallbackVersion));
    } else {
        base_settings = settings.front();
    }
    base_settings.h = static_cast<float>(node_step);
    // The bandwidth figure follows the rate: the default of 100 gives 400.
    if (std::fabs(magnetometer_rate) > kNodeTolerance) {
        base_settings.rate_magnetometer = static_cast<float>(magnetometer_rate);
        base_settings.bandwidth_magnetometer =
            static_cast<float>(kMagnetometerRateFactor * magnetometer_rate);
    }
    // Comes after h and the magnetometer rate are set, since it fits base_settings to the period;
    // h may differ afterwards, which is what the messages below compare against node_step.
    imu_settings_copy_timestep(&base_settings, &period);

    if (client_->set_controller_timestep(period)) {
        if (std::fabs(static_cast<double>(base_settings.h) - node_step) > kStepTolerance) {
            log::log_line(log::log_entry::info, "changed internal ", Public::Name, " time step to ",
                          base_settings.h, " to match the ", Public::NameBus, " output data rate");
        } else if (std::fabs(period.h_bus - base_settings.h) > kStepTolerance) {
            log::log_line(log::log_entry::info, Public::NameBus, " output time step is ",
                          period.h_bus, ", internal ", Public::Name, " time step is ",
                          base_settings.h);
        }
    }

    std::map<std::uint64_t, imu_settings_t> per_node;
    if (settings.size() == node_list_.size() && !node_list_.empty()) {
        for (std::size_t i = 0; i < node_list_.size(); ++i) {
            imu_settings_t s = settings[i];
            // Replaces only the timing, so ranges, calibration and flags remain those of the
            // caller's record for this node.
            imu_settings_copy_timing(&s, &base_settings);
            s.filter_stride *= s.stride_magnetometer;
            if (hires) {
                s.channel_flags |= kFloatValues;
            }
            per_node.try_emplace(node_list_[i].first, s);
        }
    } else {
        log::log_error("settings for ", settings.size(), " ", Public::Name, "s do not match the ",
                       node_list_.size(), " ", Public::Name, "s of the serial ", Public::NameBus,
                       ", not starting");
    }
    if (!client_->start(per_node)) {
        return false;
    }
    // Started only once the client streams, and with the bus period rather than the nodes'
    // internal step, because the check counts bus frames.
    loss_.start(static_cast<double>(period.h_bus));
    // The bridge keeps an overrun until asked: one left by an earlier stream cost this one
    // nothing.
    client_->is_overrun();

    if (hub_) {
        // Dropping the previous connection first keeps a restarted stream from having two
        // listeners, which would count each take twice.
        listener_.disconnect();
        auto indicator = indicator_;
        shared_data* hub = hub_.get();
        listener_ = hub_->connect_state_listener([indicator, hub](const state_change& change) {
            indicator->change(change.code, hub->is_active_take());
        });
        // Forgets takes counted during an earlier stream, so the count begins at zero.
        indicator_->reset();
    }
    return true;
}

// Feeds the same indicator as the listener connected in start_read_from_source; a change delivered
// both ways would be counted twice.
bool serial::status_change(const state_change& change) {
    if (hub_) {
        indicator_->change(change.code, hub_->is_active_take());
    }
    return true;
}

// Called from read_frame, so LED requests share the reader's thread with the frame reads. The
// client is tested before take_pending, which would otherwise consume a change that cannot be
// shown yet.
bool serial::update_status() {
    if (!hub_ || !client_) {
        return true;
    }
    std::uint64_t count = 0;
    if (!indicator_->take_pending(count)) {
        return true;
    }
    if (count > 0) {
        client_->set_controller_led(led::source_active);
    } else {
        led shown = led::off;
        // The LED goes back to streaming only if it still shows the take; any other state was set
        // for another reason and is left alone.
        if (client_->get_controller_led(shown) && shown == led::source_active) {
            client_->set_controller_led(led::streaming);
        }
    }
    return true;
}

// Gives a whole frame or none: on every false return nodes is empty, so a caller never sees
// samples of two frames mixed.
bool serial::read_frame(std::vector<track::basic_data_node<double>>& nodes) {
    if (!client_) {
        nodes.clear();
        return false;
    }
    // A frame with more samples than listed nodes holds an unknown id and is refused. Too few
    // samples pass here and are caught by the lookup below.
    if (!client_->read_frame(frame_) || frame_.size() > node_list_.size()) {
        imu_controller_status_t status;
        if (client_->get_error_code() == QTX::usb::BusClient::error_timestep_too_short &&
            client_->get_controller_status(status)) {
            log::log_line(log::log_entry::info, Public::NameBus,
                          " output bitrate Mbps=", status.output_mbps,
                          ", bottom chain bitrate Mbps=", status.chain_mbps[0],
                          ", top chain bitrate Mbps=", status.chain_mbps[1]);
        }
        nodes.clear();
        return false;
    }
    nodes.resize(node_list_.size());
    // Puts the samples, keyed by node id, into node-list order. With three nodes listed and two in
    // the frame, the missing id discards the frame.
    for (std::size_t i = 0; i < node_list_.size(); ++i) {
        const auto found = frame_.find(node_list_[i].first);
        if (found == frame_.end()) {
            nodes.clear();
            return false;
        }
        nodes[i] = found->second;
    }
    // Reached only by complete frames; a frame dropped above is not reported to the loss check as
    // received.
    if (loss_.frame(frame_loss_check::clock::now())) {
        check_loss();
    }
    update_status();
    return true;
}

void serial::check_loss() {
    // Asked once a window: the line status is a request to the bridge of its own.
    const auto lost = loss_.settle(client_->is_overrun());
    if (!lost) {
        return;
    }
    // Takes keep no log of their own: the line names the take that lost the frames.
    std::string take;
    if (hub_ && hub_->is_active_take()) {
        take = ", during take \"" + hub_->get_take_info().name + "\"";
    }
    if (*lost == 0) {
        log::log_line(log::log_entry::warn, "the bridge of the serial ", Public::NameBus,
                      " reported an overrun", take);
        return;
    }
    log::log_line(log::log_entry::warn, "lost ", *lost, " frames of the serial ", Public::NameBus,
                  " to an overrun of its bridge", take);
}

bool serial::stop_read_from_source() {
    return client_ && client_->stop();
}

// May be called at any time and more than once: it returns true only when there was a client to
// close. The listener and the indicator are cleared either way, while time_step_ and
// hardware_version_ keep their values.
bool serial::close_source() {
    bool result = false;
    if (client_) {
        client_->close();
        client_.reset();
        nodes_.clear();
        channels_.clear();
        node_list_.clear();
        frame_.clear();
        definition_.clear();
        result = true;
    }
    listener_.disconnect();
    indicator_->reset();
    return result;
}

// Passes on the low four bits alone: filter_flags of 0x8F are sent as 0xF.
bool serial::update_settings(const imu_settings_t& settings) {
    return client_ && client_->set_sample_flags(settings.filter_flags & kSampleFlagBits);
}

bool serial::flush_stream() {
    return client_ != nullptr;
}

// The caller sizes both vectors to the node list beforehand. One unreadable node makes the result
// false but does not stop the others from being read.
bool serial::read_eeprom(std::vector<configuration_node>& nodes,
                         std::vector<imu_eeprom_t>& records) {
    if (!client_ || nodes.size() != node_list_.size() || records.size() != nodes.size() ||
        nodes.empty()) {
        return false;
    }
    bool result = true;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        imu_eeprom_t record;
        if (!client_->read_eeprom(node_list_[i].first, record)) {
            // Leaves the node's id in the record so the caller can tell which node failed. Four
            // bytes are copied from the unsigned long, which are its low 32 bits on a
            // little-endian machine.
            std::memcpy(reinterpret_cast<char*>(&records[i]) + kNodeIdOffset, &node_list_[i].first,
                        sizeof(std::int32_t));
            result = false;
            continue;
        }
        imu_settings_t s;
        imu_settings_init(&s);
        imu_settings_copy_eeprom(&s, &record);
        // Set between the two copies: the node's own range has to replace the record's before the
        // calibration is copied.
        s.range_accelerometer = static_cast<float>(nodes[i].gselect);
        imu_settings_copy_calibrate(&s, &record);
        std::copy(std::begin(s.calibrate), std::end(s.calibrate), nodes[i].calibrate.begin());
        records[i] = record;
    }
    return result;
}

// Reads each record, changes its calibration and writes it back, so the rest of the node's memory
// keeps its content. A failure on one node does not keep the others from being written.
bool serial::write_eeprom(std::vector<configuration_node>& nodes, std::vector<imu_eeprom_t>&) {
    if (!client_ || nodes.size() != node_list_.size() || nodes.empty()) {
        return false;
    }
    bool result = true;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& calibrate = nodes[i].calibrate;
        // A calibration that is zero throughout counts as not set and must not overwrite the
        // stored one; skipping it is no failure.
        if (std::none_of(calibrate.begin(), calibrate.end(),
                         [](double v) { return std::fabs(v) > kNodeTolerance; })) {
            continue;
        }
        imu_eeprom_t record;
        if (!client_->read_eeprom(node_list_[i].first, record)) {
            result = false;
            continue;
        }
        copy_node_to_eeprom(nodes[i], record);
        // Computed after the calibration is copied in, since it has to match the bytes that are
        // written.
        record.checksum = QTX::usb::utility::make_checksum(record);
        if (!client_->write_eeprom(node_list_[i].first, record)) {
            result = false;
        }
    }
    return result;
}

bool serial::get_channel_list(std::vector<std::string>& names) const {
    names = channels_;
    return !names.empty();
}

// Opens every device in turn with a client of its own, leaving this source's connection members
// alone. definition_ is the exception: enumerate_client reads it anew, so get_tree_doc can answer
// without a connection.
bool serial::enumerate(std::vector<configuration_node>& nodes) {
    nodes.clear();
    bool result = false;
    for (const auto& [index, name] : QTX::usb::BusClient::EnumerateDevice()) {
        QTX::usb::BusClient client;
        if (!client.connect(static_cast<int>(index))) {
            client.close();
            continue;
        }
        std::vector<std::pair<unsigned long, bool>> scratch_list;
        unsigned long scratch_version = 0;
        result = enumerate_client(client, nodes, scratch_list, scratch_version, index);
        client.close();
    }
    return result;
}

// Without a definition both arguments stay untouched; otherwise the flag tells the caller where
// the document came from.
bool serial::get_tree_doc(configuration_node& node, std::string& document) {
    if (definition_.empty()) {
        return false;
    }
    document = definition_;
    node.flags |= kFlagLocalDefinition;
    return true;
}

std::string serial::error_string() const {
    return client_ ? client_->get_error_string() : std::string();
}

} // namespace QTX::veltra::source
