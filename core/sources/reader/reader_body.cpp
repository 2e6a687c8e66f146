// The reader thread's body: connect, prepare the nodes' settings, open the pipeline, serve start
// and stop requests, and on the way out save what the filters learned.

#include "configuration/data_source.hpp"
#include "devices/pipeline/pipeline.hpp"
#include "devices/records/imu_types.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/reader/reader_thread.hpp"
#include "sources/source_log.hpp"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <locale>
#include <map>

namespace QTX::veltra {

namespace {

// A node value this close to zero counts as not given, and a calibration value this close to the
// identity counts as uncalibrated.
constexpr double kEpsilon = kNodeTolerance;
// Once the device memories are read, a time step below this counts as missing, so the next origin
// in line may supply it: device memory, database, then the default.
constexpr double kMinTimeStep = 1e-6;
constexpr double kDefaultTimeStep = 0.01;
// Gyroscope biases learned by a filter are saved when they moved further than this.
constexpr double kBiasTolerance = 0.01;

// The error terms ea, em, eg, eq and ec.
constexpr std::uint32_t kErrorTerms = track::channel_bit("ea") | track::kChannelEm |
                                      track::channel_bit("eg") | track::channel_bit("eq") |
                                      track::channel_bit("ec");
// What the options ask for: raw triples, calibrated triples, the orientation outputs.
constexpr int kMaskRaw = static_cast<int>(track::kChannelsRaw);
constexpr int kMaskSensor = static_cast<int>(track::kChannelsSensor);
constexpr int kMaskOutput = static_cast<int>(track::kChannelGq | track::kChannelGdq |
                                             track::kChannelLa | kErrorTerms | track::kChannelP);
// Added when the pipeline orients a source that does not: a, m, g, dt and the error terms.
constexpr int kMaskPipeline =
    static_cast<int>(track::kChannelsSensor | track::kChannelDt | kErrorTerms);
// Every channel flag of a settings record, for the records the pipeline gets per frame.
constexpr std::int32_t kAllChannelFlags = 0x3F;

// configuration_node::flags
constexpr std::uint32_t kFlagDeviceMemory = 0x2;
// Marks a node for which the database returned a calibration record, even if each block in it was
// empty and nothing was copied.
constexpr std::uint32_t kFlagDatabaseCalibration = 0x4;

constexpr const char* kFilterStrideSetting = "imu_filter_stride";

// calibrate: the gyroscope (bias, scale) pairs for x, y, z.
constexpr std::size_t kGyroscopeBias[] = {12, 14, 16};
// One sensor's share of the 18 calibration values: three (bias, scale) pairs. The gyroscope is the
// third block, so it begins at 2 * 6 = 12.
constexpr std::size_t kCalibrationBlock = 6;
constexpr std::array<double, kCalibrationBlock> kIdentityBlock{0, 1, 0, 1, 0, 1};

// Translates a channel mask into the flags of a settings record. The accelerometer bit alone
// decides for the whole sensor group, calibrated or raw, and mask bits without a counterpart here,
// such as dt, are dropped.
std::int32_t channel_flags_from_mask(int mask) {
    std::int32_t flags = 0;
    flags |= (mask & track::kChannelGq) != 0 ? imu_channel_gq : 0;
    flags |= (mask & track::kChannelGdq) != 0 ? imu_channel_gdq : 0;
    flags |= (mask & track::kChannelLa) != 0 ? imu_channel_la : 0;
    flags |= (mask & track::kChannelEm) != 0 ? imu_channel_em : 0;
    flags |= (mask & track::kChannelAcc) != 0 ? imu_channel_sensor : 0;
    flags |= (mask & track::kChannelAccRaw) != 0 ? imu_channel_raw : 0;
    return flags;
}

// An option given as zero or negative counts the same as one that is absent.
bool option_on(const std::unordered_map<std::string, int>& options, const char* name) {
    const auto it = options.find(name);
    return it != options.end() && it->second > 0;
}

// Strips white space from both ends as the global locale defines it. Text that is all space leaves
// `first` at the end, so the second loop does not run and the result is empty.
std::string trim(const std::string& text) {
    const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
    auto first = text.begin();
    auto last = text.end();
    while (first != last && facet.is(std::ctype_base::space, *first)) {
        ++first;
    }
    while (last != first && facet.is(std::ctype_base::space, *(last - 1))) {
        --last;
    }
    return {first, last};
}

} // namespace

void sparse_calibration_copy(const std::array<double, 18>& from, std::array<double, 18>& to) {
    for (std::size_t first = 0; first < from.size(); first += kCalibrationBlock) {
        bool differs = false;
        bool any = false;
        for (std::size_t i = 0; i < kCalibrationBlock; ++i) {
            differs = differs || std::fabs(from[first + i] - kIdentityBlock[i]) > kEpsilon;
            any = any || std::fabs(from[first + i]) > kEpsilon;
        }
        // The block moves as a whole, so one sensor's biases and scales come from the same origin.
        // With a bias of 2 in {2, 1, 0, 1, 0, 1} all six values are copied, while {0, 1, 0, 1, 0,
        // 1} fails `differs` and six zeros fail `any`.
        if (differs && any) {
            std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(first), kCalibrationBlock,
                        to.begin() + static_cast<std::ptrdiff_t>(first));
        }
    }
}

// The nodes this source serves, in frame order: one for an ordinary source, the configured
// children for a bus source. `positions` says which sample of a source frame belongs to each
// node when the source delivers samples no configured node takes (a bus entry nobody
// configured); empty when every sample has its node.
struct reader_thread::node_list {
    // Keys and values run in parallel: index i is the same node in both, and also in the settings,
    // records and samples built from them later.
    std::vector<unsigned long> keys;
    std::vector<configuration_node_value> values;
    // Ascending, because map_bus walks the channel list from front to back. The in-place
    // compaction in request_loop depends on that order.
    std::vector<std::size_t> positions;
};

// What was asked for against what will be delivered. The two differ when the source cannot supply
// a channel, or when the pipeline has to compute the orientation itself.
struct reader_thread::channel_masks {
    int requested = 0;
    int final_mask = 0;
    // The source delivers orientation itself.
    bool source_orients = false;
    // The final mask asks for orientation.
    bool orientation_requested = false;
};

// Pairs the configured children of this bus with the entries the source reports. It fails when
// there are no children, when the channel list cannot be read, or when a child names an entry the
// bus lacks. The list may be partly filled even then, so the return value decides, not the list.
bool reader_thread::map_bus(const configuration_node& self, node_list& nodes) {
    const std::string name = source_->get_plugin_name();
    std::string bus_uri;
    data_source address;
    if (address.from_string(self.source) && address.get_type_name() == name) {
        bus_uri = address.get_uri();
    }

    // emplace keeps the first entry, so of two children with the same sub-address the one listed
    // first in the configuration is served and the other is ignored.
    std::map<std::string, std::string> children; // sub-address to child id
    for (const auto& [id, value] : hub_->get_configuration_list()) {
        const configuration_node child = value.get();
        if (child.parent != self.id || child.id == self.id) {
            continue;
        }
        data_source child_address;
        if (!child_address.from_string(child.source) || child_address.get_type_name() != name) {
            continue;
        }
        const std::string uri = trim(child_address.get_uri());
        // The bus address must be followed by a slash and at least one more character. For bus
        // "COM3", "COM3/1" yields sub-address "1", while "COM31/1" is refused because its fifth
        // character is no slash, and "COM3/" because nothing follows it.
        if (uri.size() > bus_uri.size() + 1 && uri.compare(0, bus_uri.size(), bus_uri) == 0 &&
            uri[bus_uri.size()] == '/') {
            children.emplace(uri.substr(bus_uri.size() + 1), child.id);
        }
    }

    bool valid = !children.empty();
    std::vector<std::string> list;
    if (!source_->get_channel_list(list)) {
        valid = false;
    }
    for (const auto& [sub_address, id] : children) {
        if (std::find(list.begin(), list.end(), sub_address) == list.end()) {
            sources::log_node_error("missing bus entry for ", sub_address);
            valid = false;
        }
    }
    // Going by the channel list rather than by the children puts the nodes in the order of the
    // samples in a frame. With entries a, b, c and children for a and c, the positions become {0,
    // 2}.
    for (std::size_t position = 0; position < list.size(); ++position) {
        const auto child = children.find(list[position]);
        if (child == children.end()) {
            continue;
        }
        // A child without a valid key or configuration is passed over without making the bus
        // invalid. Its position stays out of the list, so its samples are dropped like those of an
        // unconfigured entry.
        const std::uint64_t key = hub_->get_channel_key(child->second, false);
        configuration_node_value value;
        if (is_valid_key(key) && hub_->get_configuration(child->second, value)) {
            nodes.keys.push_back(key);
            nodes.values.push_back(value);
            nodes.positions.push_back(position);
        }
    }
    if (nodes.positions.size() == list.size()) {
        nodes.positions.clear(); // every sample has its node: frames pass as they come
    }
    return valid;
}

reader_thread::channel_masks
reader_thread::make_channel_masks(const std::unordered_map<std::string, int>& options) {
    channel_masks masks;
    if (!options.empty()) {
        masks.requested |= option_on(options, "raw") ? kMaskRaw : 0;
        masks.requested |= option_on(options, "sensor") ? kMaskSensor : 0;
        masks.requested |= option_on(options, "output") ? kMaskOutput : 0;
    }
    // With no option on, the source's answer to an empty mask is the starting point, and the hub
    // is then consulted for the system's own choice.
    if (masks.requested == 0) {
        masks.requested = source_->compute_channel_mask(0);
        hub_->get_system_channel_mask(masks.requested);
    }
    const int source_mask = source_->compute_channel_mask(masks.requested);
    masks.source_orients = (source_mask & track::kChannelGq) != 0;
    masks.final_mask = source_mask;
    // The pipeline can compute orientation only from accelerometer data, calibrated or raw. If the
    // source delivers neither, the final mask stays what the source offers, and
    // orientation_requested ends up false although orientation was asked for.
    if (!masks.source_orients && (masks.requested & track::kChannelGq) != 0 &&
        (source_mask & (track::kChannelAcc | track::kChannelAccRaw)) != 0) {
        masks.final_mask = masks.requested | source_mask | kMaskPipeline;
    }
    masks.orientation_requested = (masks.final_mask & track::kChannelGq) != 0;
    return masks;
}

// Returning early or throwing is a normal way out: operator() runs exit_sequence afterwards in
// both cases, which closes the source and puts the flags in their final state. The steps depend on
// their order, since later origins of calibration and time step override or complete earlier ones.
void reader_thread::run() {
    const configuration_node self = node_.get();
    // Stored before anything else can fail, because exit_sequence and the destructor use this key
    // to report the node as disconnected. With an invalid key they report nothing.
    key_ = hub_->get_channel_key(self.id, false);
    if (!is_valid_key(key_)) {
        return;
    }
    data_source address;
    if (!address.from_string(self.source) ||
        address.get_type_name() != source_->get_plugin_name()) {
        return;
    }
    std::unordered_map<std::string, int> options(address.get_option().begin(),
                                                 address.get_option().end());
    // A recording does not know that it came from a bus, so the node's setting is passed on as an
    // option. try_emplace leaves a "bus" option already present in the address as it is.
    if (address.get_type() == data_source::File && self.bus) {
        options.try_emplace("bus", 1);
    }
    if (!source_->connect_to_source(address.get_uri(), options)) {
        sources::log_node_error("failed to connect to ", self.id);
        return;
    }

    // Step 5: the nodes.
    const bool bus = source_->is_bus_source();
    node_list nodes;
    if (bus) {
        // An invalid bus does not return here. The terminate flag lets the preparation run
        // through, then keeps the pipeline from opening, and the source is closed at the end.
        if (!map_bus(self, nodes)) {
            sources::log_node_error("bus source invalid for ", self.id);
            terminate_.set(true);
        }
    } else {
        nodes.keys.push_back(key_);
        nodes.values.push_back(node_);
    }

    // Step 6: what the device fixes.
    const bool realtime = source_->is_realtime_source();
    const std::uint64_t hardware_version = realtime ? source_->get_hardware_version() : 0;
    // For a bus, the loops below visit the children only, so the time step of the bus node itself
    // is settled here.
    if (realtime && bus) {
        const double time_step = source_->compute_time_step(node_.get().time_step);
        node_.update([time_step](configuration_node& n) { n.time_step = time_step; });
    }

    const channel_masks masks = make_channel_masks(options);

    std::vector<double> reference;
    if (hub_->compute_reference()) {
        reference = hub_->get_reference();
    }

    // Step 9: the first pass over the nodes.
    std::vector<imu_settings_t> settings(nodes.values.size());
    // A live device decides its own range, time step and reference, whatever the configuration
    // holds. A recording keeps the values stored with it, and the source or the reference fills in
    // only those that are close to zero.
    for (std::size_t i = 0; i < nodes.values.size(); ++i) {
        // The update only notes the missing reference. The message needs the node's id, and
        // reading it after the update avoids nesting one access to the shared value inside
        // another.
        bool missing_reference = false;
        nodes.values[i].update([&](configuration_node& n) {
            if (realtime || std::fabs(n.gselect) <= kEpsilon) {
                n.gselect = source_->compute_gselect(n.gselect);
            }
            if (realtime || std::fabs(n.time_step) <= kEpsilon) {
                n.time_step = source_->compute_time_step(n.time_step);
            }
            const bool own_reference =
                !realtime && std::any_of(n.geomagnetic.begin(), n.geomagnetic.end(),
                                         [](double v) { return std::fabs(v) > kEpsilon; });
            if (!own_reference) {
                if (reference.empty()) {
                    missing_reference = true;
                } else {
                    n.geomagnetic = reference;
                }
            }
            // A recording may leave even the source without a time step, so the default applies
            // now. For a live device the choice stays open, since its memory or the database may
            // still supply one.
            if (!realtime && std::fabs(n.time_step) <= kEpsilon) {
                n.time_step = kDefaultTimeStep;
            }
            if (realtime && n.node_version == 0 && hardware_version != 0) {
                n.node_version = static_cast<double>(hardware_version);
            }
            // Sparse copies leave empty blocks alone, so without this reset a sensor that neither
            // the device memory nor the database calibrates would keep the values of an earlier
            // session.
            if (realtime) {
                n.reset_calibration();
            }
        });
        if (missing_reference) {
            sources::log_node_error(
                "missing geomagnetic reference for  ",
                nodes.values[i].read([](const configuration_node& n) { return n.id; }));
        }
        imu_settings_init(&settings[i]);
    }

    // Steps 10 and 11: the device memories.
    std::vector<configuration_node> devices;
    // read_eeprom is handed these copies instead of the shared nodes. The second pass then merges
    // calibration and time step from them under its own rules.
    devices.reserve(nodes.values.size());
    for (const auto& value : nodes.values) {
        devices.push_back(value.get());
    }
    const bool accelerometer_only = source_->is_accelerometer_source();
    std::vector<imu_eeprom_t> records(nodes.values.size());
    for (std::size_t i = 0; i < nodes.values.size(); ++i) {
        // The version is needed to initialise the record, so this has to follow the first pass,
        // which fills a missing version from the hardware.
        double version = 0;
        nodes.values[i].update([&](configuration_node& n) {
            n.accel = accelerometer_only;
            version = n.node_version;
        });
        imu_eeprom_init(&records[i]);
        imu_eeprom_init_version(&records[i], static_cast<int>(version));
    }
    const bool device_memory = source_->read_eeprom(devices, records);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        imu_settings_copy_eeprom(&settings[i], &records[i]);
    }

    // Step 12: the filter stride; a setting that is no integer ends the reader.
    std::int32_t stride = 0;
    std::string stride_text;
    if (hub_->read_system_nvp(kFilterStrideSetting, stride_text)) {
        // Without the setting the stride stays 0, and "-3" also gives 0. Text such as "abc" makes
        // the cast throw, which leaves run and is logged by operator().
        stride = std::max(0, boost::lexical_cast<std::int32_t>(stride_text));
    }

    // Step 13: the second pass.
    const std::int32_t channel_flags = channel_flags_from_mask(masks.final_mask);
    for (std::size_t i = 0; i < nodes.values.size(); ++i) {
        imu_settings_t& s = settings[i];
        s.channel_flags = channel_flags;
        imu_settings_copy_eeprom(&s, &records[i]);
        // The stride and the node's range, gain and bias weight are written after the memory
        // record is copied in, so the configured values have the last word over anything that copy
        // brings.
        s.filter_stride = stride;
        nodes.values[i].read([&s](const configuration_node& n) {
            s.range_accelerometer = static_cast<float>(n.gselect);
            s.gain = static_cast<float>(n.gain);
            s.track_gyroscope_bias = static_cast<float>(n.track_gyroscope_bias);
        });
        imu_settings_copy_calibrate(&s, &records[i]);
        const configuration_node& device = devices[i];
        nodes.values[i].update([&](configuration_node& n) {
            sparse_calibration_copy(device.calibrate, n.calibrate);
            // The device's time step only fills a gap: a node at 0 with a device at 0.005 takes
            // 0.005, while a node at 0.01 keeps it.
            if (n.time_step < kMinTimeStep && device.time_step > kMinTimeStep) {
                n.time_step = device.time_step;
            }
            // Units on one bus can differ in kind, so each node takes the answer from its own
            // device copy. A single source answers for its only node.
            n.accel = bus ? device.accel : accelerometer_only;
            if (device_memory) {
                n.flags |= kFlagDeviceMemory;
            }
        });
    }

    // Step 14: calibration from the database.
    for (auto& value : nodes.values) {
        // The database comes after the device memory and so wins, sensor by sensor. Its time step
        // also replaces one that is already valid, unlike the device's, which only fills a gap.
        configuration_node stored = value.get();
        if (!hub_->read_node_calibration(stored)) {
            continue;
        }
        value.update([&stored](configuration_node& n) {
            sparse_calibration_copy(stored.calibrate, n.calibrate);
            if (stored.time_step >= kMinTimeStep) {
                n.time_step = stored.time_step;
            }
            n.flags |= kFlagDatabaseCalibration;
        });
    }

    // Steps 15 and 16: the records the pipeline opens with, and those it gets per frame.
    for (std::size_t i = 0; i < nodes.values.size(); ++i) {
        // Works on a copy, so the default time step reaches the settings record but not the shared
        // node, which still shows that no step was found.
        configuration_node n = nodes.values[i].get();
        if (n.time_step < kMinTimeStep) {
            n.time_step = kDefaultTimeStep;
        }
        source::base::copy_node_to_settings(n, settings[i]);
    }
    // Two sets from here on: `settings` stays as prepared for opening the pipeline and starting
    // the source, while `live` follows configuration changes, goes along with each frame and is
    // read at the end for the learned biases.
    std::vector<imu_settings_t> live = settings;
    for (auto& s : live) {
        s.channel_flags |= kAllChannelFlags;
    }

    // Steps 17 to 19.
    if (!terminating()) {
        pipeline filter(key_, hub_);
        if (!filter.open(nodes.keys, settings)) {
            log::log_error("failed to open filter input stream for writing");
        } else {
            hub_->set_state(key_, true, false);
            // Given its value before connected_ is set, so a caller that connected_ lets through
            // to is_reading gets "not reading" at once instead of waiting.
            reading_.set(false);
            connected_.set(true);
            request_loop(nodes, masks, filter, settings, live);
            filter.close(live);
        }
    }

    // Step 20.
    source_->close_source();
    // Comes after the pipeline has closed with `live`, and runs however request_loop ended, unless
    // an exception left run before this point.
    save_gyroscope_bias(nodes, live);
}

// Each turn of the outer loop is one start and stop cycle on the same open pipeline. Returning
// ends the reader for good: on close, on a stop flag found before streaming, or when the source
// fails to start or stop. Failures while streaming set terminate_ and leave through the same stop
// steps, and the check at the top then returns.
void reader_thread::request_loop(node_list& nodes, const channel_masks& masks, pipeline& filter,
                                 std::vector<imu_settings_t>& settings,
                                 std::vector<imu_settings_t>& live) {
    const bool source_filters = masks.source_orients && masks.orientation_requested;
    // The record the source's own filter settings are sent in.
    imu_settings_t scratch;
    imu_settings_init(&scratch);
    scratch.channel_flags = channel_flags_from_mask(masks.final_mask);
    auto refresh_scratch = [this, &scratch] {
        node_.read([&scratch](const configuration_node& n) {
            source::base::update_node_to_settings(n, scratch);
        });
    };

    std::vector<track::basic_data_node<double>> frame;
    const std::string id = node_.read([](const configuration_node& n) { return n.id; });
    while (true) {
        // Zero means no bound, so an idle reader waits here until start() or close(). close() sets
        // start_ to false, which makes the wait answer false. The flag is tested before the wait
        // because start_ still holds true after a failure while streaming, and again after it in
        // case a close met a start.
        if (terminating() || !start_.block_until(true, std::chrono::nanoseconds::zero()) ||
            terminating()) {
            return;
        }
        // start() sets stop_ to false before it sets start_, so this normally answers at once.
        // True means a stop or close got in between, and that ends the reader.
        if (stop_.block_until(true, wait_bound_)) {
            log::log_error("breaking out of read, stop flag set");
            return;
        }
        // Forgotten on each start, so nonzero filter flags are sent again with every cycle.
        std::int32_t filter_flags_sent = 0;
        if (source_filters) {
            refresh_scratch();
            if (scratch.filter_flags != 0) {
                source_->update_settings(scratch);
                filter_flags_sent = scratch.filter_flags;
            }
        }
        // A caller waiting in start() still gets its answer: exit_sequence calls close(), which
        // sets reading_ to false.
        if (!source_->start_read_from_source(settings)) {
            return;
        }
        hub_->set_state(key_, true, true);
        // Releases the caller waiting in start().
        reading_.set(true);
        source_->flush_stream();

        // holds does not wait, so the loop runs at the pace of read_frame, and a stop takes effect
        // once the current frame is done.
        while (!stop_.holds(true)) {
            if (source_filters) {
                refresh_scratch();
                // Sent only on a change, which spares the device a command per frame. Going back
                // to zero is a change too: after 2 was sent, 0 is sent as well, although a cycle
                // that begins with 0 sends nothing.
                if (scratch.filter_flags != filter_flags_sent) {
                    source_->update_settings(scratch);
                    filter_flags_sent = scratch.filter_flags;
                }
            } else if (!hub_->is_active_take()) {
                // Gain, gyroscope-bias weight and pipeline selection take effect at once, except
                // while a take records.
                for (std::size_t i = 0; i < nodes.values.size(); ++i) {
                    nodes.values[i].read([&live, i](const configuration_node& n) {
                        source::base::update_node_to_settings(n, live[i]);
                    });
                }
            }
            if (!source_->read_frame(frame)) {
                const std::string error = source_->error_string();
                if (error.empty()) {
                    log::log_error("failed to read frame");
                } else {
                    log::log_error("failed to read frame, ", error);
                }
                terminate_.set(true);
                break;
            }
            if (!nodes.positions.empty()) {
                // Samples of bus entries that no configured node takes are left out.
                if (frame.size() <= nodes.positions.back()) {
                    terminate_.set(true);
                    break;
                }
                // Moves samples forward in place. Each position is at least its index j, so a
                // sample is read before its slot can be overwritten. With {0, 2}, sample 2 moves
                // to slot 1 and the frame shrinks to two.
                for (std::size_t j = 0; j < nodes.positions.size(); ++j) {
                    if (nodes.positions[j] != j) {
                        frame[j] = frame[nodes.positions[j]];
                    }
                }
                frame.resize(nodes.positions.size());
            }
            if (!filter.write_frame(frame, live)) {
                terminate_.set(true);
                break;
            }
        }

        // Reached after failures as well as after a stop request, so a source that was started is
        // also told to stop.
        if (!source_->stop_read_from_source()) {
            sources::log_node_error("disconnected from ", id);
            return;
        }
        hub_->set_state(key_, true, false);
        // Answers the caller waiting in stop(). That call cleared start_, so the next turn waits
        // for a new request.
        reading_.set(false);
    }
}

// Stores biases only; the scales between them stay as configured. Each axis is judged alone: from
// 0.50, a learned 0.505 is ignored while 0.52 is taken, and one such axis is enough to register
// the node.
void reader_thread::save_gyroscope_bias(node_list& nodes, const std::vector<imu_settings_t>& live) {
    for (std::size_t i = 0; i < nodes.values.size() && i < live.size(); ++i) {
        bool changed = false;
        configuration_node saved;
        nodes.values[i].update([&](configuration_node& n) {
            for (const std::size_t slot : kGyroscopeBias) {
                const double learned = live[i].calibrate[slot];
                if (std::fabs(n.calibrate[slot] - learned) > kBiasTolerance) {
                    n.calibrate[slot] = learned;
                    changed = true;
                }
            }
            // Copied inside the update so that the record is consistent, then registered after the
            // update has ended.
            saved = n;
        });
        if (changed) {
            hub_->register_node_calibration(saved, false, true);
        }
    }
}

} // namespace QTX::veltra
