#include "sources/file/source_file.hpp"

#include "configuration/configuration_node.hpp"
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/info/take_held_files.hpp"
#include "takes/info/take_info.hpp"
#include "takes/take_manager.hpp"

#include <cmath>
#include <filesystem>
#include <string>

namespace QTX::veltra::source {

namespace {

constexpr const char* kFileType = "file";

// Channel masks by option: raw triples, calibrated triples, orientation outputs, and all three.
constexpr int kMaskRaw = static_cast<int>(track::kChannelsRaw);
constexpr int kMaskSensor = static_cast<int>(track::kChannelsSensor);
constexpr int kMaskOutput =
    static_cast<int>(track::kChannelGq | track::kChannelGdq | track::kChannelLa);
constexpr int kMaskAll = kMaskRaw | kMaskSensor | kMaskOutput;

// Below this period real-time playback does not pace.
constexpr double kMinPacedPeriod = 0.001;
constexpr double kPacerStartPeriod = 0.01;

// Options that switch a flag on with a value above 0.
struct on_option {
    const char* name;
    std::uint32_t flag;
};
constexpr on_option kOnOptions[] = {{"raw", file::kRaw},
                                    {"sensor", file::kSensor},
                                    {"output", file::kOutput},
                                    {"bus", file::kBus},
                                    {"accel", file::kAccel}};
// Options whose flag is on by default and goes off with a value below 1.
constexpr on_option kDefaultOnOptions[] = {{"realtime", file::kRealtime}, {"loop", file::kLoop}};

std::uint32_t flags_from_options(const std::unordered_map<std::string, int>& options) {
    std::uint32_t flags = file::kDefaultFlags;
    for (const auto& o : kOnOptions) {
        const auto it = options.find(o.name);
        if (it != options.end() && it->second > 0) {
            flags |= o.flag;
        }
    }
    for (const auto& o : kDefaultOnOptions) {
        const auto it = options.find(o.name);
        if (it != options.end()) {
            flags = it->second < 1 ? flags & ~o.flag : flags | o.flag;
        }
    }
    return flags;
}

// The samples a frame hands out: active ones and those that carry channels.
bool is_selected(const track::basic_data_node<double>& sample) {
    return sample.active || sample.flags != 0;
}

} // namespace

file::file(std::shared_ptr<shared_data> hub) : hub_(std::move(hub)), pacer_(kPacerStartPeriod) {}

file::~file() {
    close_source();
}

int file::get_plugin_api_version() const {
    return plugin::ApiVersion;
}

std::string file::get_plugin_name() const {
    return kFileType;
}

bool file::is_realtime_source() const {
    return false;
}

bool file::is_accelerometer_source() const {
    return (flags_ & kAccel) != 0;
}

bool file::is_bus_source() const {
    return (flags_ & kBus) != 0;
}

std::uint64_t file::get_hardware_version() const {
    return 0;
}

double file::compute_gselect(double) {
    return 0.0;
}

double file::compute_time_step(double) {
    return 0.0;
}

int file::compute_channel_mask(int) {
    if ((flags_ & kRaw) != 0) {
        return kMaskRaw;
    }
    if ((flags_ & kSensor) != 0) {
        return kMaskSensor;
    }
    if ((flags_ & kOutput) != 0) {
        return kMaskOutput;
    }
    return kMaskAll;
}

bool file::connect_to_source(const std::string& uri,
                             const std::unordered_map<std::string, int>& options) {
    if (!hub_) {
        return false;
    }
    frame_index_ = 0;
    flags_ = options.empty() ? kDefaultFlags : flags_from_options(options);

    // One walk reaches the take: its record and stream are read through the folder it held.
    const auto found = hub_->hold_file(uri);
    if (!found) {
        log::log_error("take file ", basic_quote<std::string>(uri), " is not on the search path");
        return false;
    }
    const take::info place = shared_data::take_place(*found, uri);
    const std::filesystem::path path = place.working / place.info_path;
    hub_->recover_held(place);
    take::info record;
    std::string why;
    const auto held = place.folder ? take::reach_file(place, place.info_path, why) : std::nullopt;
    if (!held || !record.load(*held, path)) {
        log::log_error("take file ", basic_quote<std::filesystem::path>(path),
                       " holds no take document that can be read");
        return false;
    }
    const int mask = compute_channel_mask(0);
    auto reader = take::manager::make_reader(record, mask);
    if (!reader) {
        return false;
    }
    take::frame_map frame;
    if (!reader->make_data_map(frame)) {
        return false;
    }
    reader_ = std::move(reader);
    frame_ = std::move(frame);
    mask_ = static_cast<std::uint32_t>(mask);
    return true;
}

bool file::start_read_from_source(const std::vector<imu_settings_t>&) {
    if (!reader_ || !reader_->is_open()) {
        return false;
    }
    if ((flags_ & kRealtime) != 0 && period_ >= kMinPacedPeriod) {
        // Pacing restarts with the first frame of this start.
        pacer_ = utility::frame_rate(period_);
    }
    return true;
}

bool file::read_frame(std::vector<track::basic_data_node<double>>& nodes) {
    if (!reader_ || !reader_->is_open() || !reader_->read_frame(frame_index_, frame_)) {
        nodes.clear();
        return false;
    }
    // The selection may change between frames (and the caller may hand in a vector of another
    // size): the output always holds exactly the selected samples, in key order. Resizing to the
    // size it already has neither allocates nor copies.
    std::size_t selected = 0;
    for (const auto& entry : frame_) {
        selected += is_selected(entry.second) ? 1 : 0;
    }
    nodes.resize(selected);
    // The take reader hands out every channel the take recorded; the samples carry only those
    // of the source's mask, so that "raw", "sensor" and "output" choose what the pipeline gets.
    // Each keeps its time step whatever the choice (the recorded one, else the take's), so the
    // pipeline gives played-back frames their time as it gives live ones.
    const double time_step = reader_->time_step();
    std::size_t i = 0;
    for (const auto& [key, sample] : frame_) {
        if (is_selected(sample)) {
            nodes[i] = sample;
            nodes[i].flags &= mask_;
            if (sample.flags != 0) {
                if ((sample.flags & track::kChannelDt) == 0) {
                    nodes[i].values[track::kSlotDt] = time_step;
                }
                nodes[i].flags |= track::kChannelDt;
            }
            ++i;
        }
    }

    ++frame_index_;
    if ((flags_ & kLoop) != 0 && frame_index_ >= reader_->num_sample()) {
        frame_index_ = 0;
    }
    frame_finish();
    return true;
}

bool file::frame_finish() {
    if ((flags_ & kRealtime) != 0 && period_ >= kMinPacedPeriod) {
        pacer_.wait();
    }
    return true;
}

bool file::stop_read_from_source() {
    return reader_ && reader_->is_open();
}

bool file::close_source() {
    bool result = false;
    if (reader_) {
        result = reader_->is_open() && reader_->close();
        reader_.reset();
    }
    frame_.clear();
    return result;
}

bool file::update_settings(const imu_settings_t&) {
    return false;
}

bool file::flush_stream() {
    return false;
}

bool file::read_eeprom(std::vector<configuration_node>& nodes, std::vector<imu_eeprom_t>&) {
    if (nodes.empty()) {
        return false;
    }
    // The first call fixes the playback period: the configured sample period of the node.
    if (std::fabs(period_) <= kNodeTolerance) {
        period_ = nodes.front().time_step;
    }
    nodes.front() = configuration_node();
    return false;
}

bool file::write_eeprom(std::vector<configuration_node>&, std::vector<imu_eeprom_t>&) {
    return false;
}

bool file::get_channel_list(std::vector<std::string>& names) const {
    names.clear();
    if (frame_.empty()) {
        return false;
    }
    for (const auto& [key, sample] : frame_) {
        if (is_selected(sample)) {
            names.push_back(std::to_string(key));
        }
    }
    return !names.empty();
}

bool file::enumerate(std::vector<configuration_node>& nodes) {
    nodes.clear();
    return false;
}

bool file::get_tree_doc(configuration_node&, std::string&) {
    return false;
}

std::string file::error_string() const {
    return {};
}

} // namespace QTX::veltra::source
