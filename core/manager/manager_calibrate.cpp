/*
 * Turns the raw samples of one node in the loaded take into calibration numbers and registers them
 * with the hub. The command at the end checks its preconditions, reads the node's samples into
 * memory and picks the fits to run from its two flags and from what the take recorded. Each fit
 * gives six numbers, an offset and a scale for each of three axes, or nothing when it fails. They
 * go into a copy of the node, which replaces the node's value and is registered once no required
 * fit has failed. The helpers keep no state between calls.
 */
#include "configuration/configuration.hpp"
#include "devices/calibration/imu_calibrate.hpp"
#include "foundation/log_line.hpp"
#include "foundation/public.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <array>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>

// Fitting a node's sensor calibration from the raw samples of the loaded take: the accelerometer
// against gravity, the magnetometer against the field at the take's place, and the gyroscope's
// resting offsets.
namespace QTX::veltra {

using command::call_text;
using command::quote_text;
using command::refuse;
using severity = QTX::log::log_entry::severity;

namespace {

// Ten times the double epsilon, so a gravity or scale of 1 that is off by a rounding error still
// counts as 1.
constexpr double kTolerance = 2.220446049250313e-15;
// A raw sample: accelerometer, magnetometer and gyroscope triples, as the sample holds them.
constexpr std::size_t kValuesPerSample = track::kSlotTempRaw - track::kSlotAccRaw;
// This and the next index count from the accelerometer slot, because a raw_sample starts there;
// they do not index a frame's own values.
constexpr std::size_t kMagnetometerFirst = track::kSlotMagRaw - track::kSlotAccRaw;
constexpr std::size_t kGyroscopeFirst = track::kSlotGyroRaw - track::kSlotAccRaw;
// The gyroscope rests at the start of a calibration take; later samples move.
constexpr std::size_t kRestingSamples = 150;
constexpr double kMagnetometerTolerance = 1e-6;
constexpr double kFieldScale = 0.01;
// The inverse of kFieldScale: the reference field is divided by 100 before the fit, and the
// reciprocal of the fitted scale is multiplied by 100 after it.
constexpr double kMagnetometerGain = 100;

using raw_sample = std::vector<std::int16_t>;
using fit = std::vector<double>;

// A raw channel value as the device counted it: truncated toward zero, its low 16 bits.
std::int16_t raw_count(double value) {
    // NaN has to go before the clamp, which would pass it through to an undefined integer
    // conversion.
    if (!std::isfinite(value)) {
        return 0;
    }
    // Just inside the 64-bit range, since converting a double beyond that range is undefined.
    constexpr double kWidest = 9.0e18;
    const auto whole = static_cast<std::int64_t>(std::clamp(std::trunc(value), -kWidest, kWidest));
    // Counts above 32767 wrap to negative ones: 40000.7 becomes 40000, then -25536, while -1.5
    // becomes -1.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(whole & 0xffff));
}

bool near_zero(double value) {
    return std::abs(value) <= kTolerance;
}

// The "local_gravity" setting in units of g; 1 when it is missing, not a number, not finite or
// not positive (a gravity of NaN or 0 would carry into every fitted scale).
double local_gravity(shared_data& hub) {
    std::string text;
    double g = 1.0;
    // The conversion takes the text only as a whole, so "0.98g" also ends in the default; g is
    // looked at only after it converted.
    if (!hub.read_system_nvp("local_gravity", text) ||
        !boost::conversion::try_lexical_convert(text, g) || !std::isfinite(g) || g <= 0) {
        return 1.0;
    }
    return g;
}

double accelerometer_tolerance(unsigned hardware, double range) {
    // Rows: hardware 9 and below, 10 to 12, 13 and above; columns: range above 8, above 4,
    // above 2, 2 and below.
    static constexpr double kTable[3][4] = {
        {1e-4, 1e-4, 1e-4, 1e-6}, {5e-5, 5e-5, 5e-5, 1e-8}, {2e-6, 1e-6, 1e-7, 1e-8}};
    // The bounds are exclusive above: hardware 11 with range 4 takes row 1 and column 2, which
    // gives 5e-5.
    const int row = hardware <= 9 ? 0 : hardware <= 12 ? 1 : 2;
    const int column = range > 8 ? 0 : range > 4 ? 1 : range > 2 ? 2 : 3;
    return kTable[row][column];
}

// The raw samples of one node: a frame at a time until one is missing or lacks the accelerometer.
struct raw_take {
    std::vector<raw_sample> samples;
    // Taken from the flags of the first frame alone; see other_sensor_data for the check of the
    // values themselves.
    bool accelerometer_only = false;
};

// Nothing means that no raw reader could be opened; an empty sample list means that one opened but
// gave no usable frame. The command fails on both, but logs an extra warning for the first.
std::optional<raw_take> read_raw_take(const take::info& info, std::uint64_t key) {
    auto reader = take::manager::make_reader(info, static_cast<int>(track::kChannelsRaw));
    if (!reader || !reader->is_open()) {
        return std::nullopt;
    }
    raw_take raw;
    take::frame_map frame;
    if (!reader->make_data_map(frame)) {
        return raw;
    }
    const std::uint64_t count = reader->num_sample();
    for (std::uint64_t index = 0; index < count; ++index) {
        if (!reader->read_frame(index, frame)) {
            break;
        }
        const auto found = frame.find(key);
        // Stops instead of skipping, so the samples are an unbroken run from the start of the
        // take. gyroscope_offsets relies on this when it treats the first ones as resting.
        if (found == frame.end() || (found->second.flags & track::kChannelAccRaw) == 0) {
            break;
        }
        const auto& sample = found->second;
        if (index == 0) {
            raw.accelerometer_only =
                (sample.flags & (track::kChannelMagRaw | track::kChannelGyroRaw)) == 0;
        }
        raw_sample values(kValuesPerSample);
        for (std::size_t k = 0; k < kValuesPerSample; ++k) {
            values[k] = raw_count(sample.values[track::kSlotAccRaw + k]);
        }
        raw.samples.push_back(std::move(values));
    }
    return raw;
}

// Flags alone do not decide: a take whose magnetometer and gyroscope counts are zero in every
// sample is handled as accelerometer only. One nonzero count in any sample is enough for true.
bool other_sensor_data(const raw_take& raw) {
    if (raw.accelerometer_only) {
        return false;
    }
    return std::any_of(raw.samples.begin(), raw.samples.end(), [](const raw_sample& s) {
        return std::any_of(s.begin() + kMagnetometerFirst, s.end(),
                           [](std::int16_t v) { return v != 0; });
    });
}

// The node's hardware version; a bus node without one takes its first child's that has one.
unsigned hardware_version(const configuration_node& node, const configuration_node_map& nodes) {
    auto version = static_cast<unsigned>(node.node_version);
    if (version != 0 || !node.bus) {
        return version;
    }
    // Only direct children are looked at, and the first match in the map's order wins.
    for (const auto& [id, value] : nodes) {
        const configuration_node child = value.get();
        if (child.parent == node.id && child.node_version > 0) {
            return static_cast<unsigned>(child.node_version);
        }
    }
    // Version 0 falls in the lowest hardware group everywhere below: the widest accelerometer
    // tolerances, no magnetometer centring and the first gyroscope formula.
    return 0;
}

// The selector is 0 for the accelerometer and 1 for the magnetometer. A result that is not exactly
// six long counts as a failure, because the callers index it as three offset and scale pairs
// without a further check.
std::optional<fit> run_fit(const std::vector<double>& reference,
                           const std::vector<raw_sample>& samples, std::uint64_t selector,
                           double tolerance, unsigned hardware) {
    fit result;
    const imu::calibrate fitter(reference);
    if (fitter.apply(samples, selector, result, tolerance, hardware) == 0 || result.size() != 6) {
        return std::nullopt;
    }
    return result;
}

void log_fit_failure(const std::string& id, const char* sensor) {
    log::log_line(severity::error, "failed to generate calibration for ", Public::Name, " id ",
                  quote_text(id), " based on ", sensor, " data, may need more coverage");
}

// The reference puts gravity wholly on the second axis. The offsets stay as fitted, while each
// scale, at the odd positions, is replaced by its reciprocal: a fitted 0.5 is returned as 2.
std::optional<fit> fit_accelerometer(const std::vector<raw_sample>& samples, double gravity,
                                     unsigned hardware, double range, const std::string& id) {
    auto result =
        run_fit({0, gravity, 0}, samples, 0, accelerometer_tolerance(hardware, range), hardware);
    if (!result) {
        log_fit_failure(id, "accelerometer");
        return std::nullopt;
    }
    for (std::size_t k = 1; k < result->size(); k += 2) {
        (*result)[k] = 1.0 / (*result)[k];
    }
    return result;
}

bool any_beyond_zero(const double* first, const double* last) {
    return std::any_of(first, last, [](double v) { return !near_zero(v); });
}

// The field the magnetometer is fitted against: the node's own, else the take's, else the hub's.
std::vector<double> magnetic_reference(const configuration_node& node, const take::info& info,
                                       shared_data& hub) {
    std::vector<double> field;
    // One component beyond zero selects the whole vector; components from different origins are
    // never mixed. A node with an empty field falls through to the take's.
    if (any_beyond_zero(node.geomagnetic.data(),
                        node.geomagnetic.data() + node.geomagnetic.size())) {
        field = node.geomagnetic;
    } else if (any_beyond_zero(info.geomagnetic.data(), info.geomagnetic.data() + 3)) {
        field.assign(info.geomagnetic.begin(), info.geomagnetic.end());
    } else {
        field = hub.get_reference();
    }
    // The node's and the hub's vectors may have another length, and the fit needs three
    // components. A field of {20, 0, -40} leaves here as {0.2, 0, -0.4}.
    field.resize(3, 0.0);
    for (double& v : field) {
        v *= kFieldScale;
    }
    return field;
}

// Newer sensors count the field around an offset of their own: each axis is centred on its
// midrange before the fit, and the centre is added back to the fitted offset.
std::array<double, 3> centre_magnetometer(std::vector<raw_sample>& samples, unsigned hardware) {
    std::array<double, 3> correction{};
    if (hardware <= 10) {
        return correction;
    }
    // Versions 11, 13 and 14 take the twelve-bit unit; 12 and those from 15 up take the
    // sixteen-bit one.
    const bool twelve_bit = hardware < 15 && hardware != 12;
    const int limit = twelve_bit ? 4096 : 65536;
    const float unit = twelve_bit ? 1.0f / 2047.5f : 1.0f / 32767.5f;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const std::size_t k = kMagnetometerFirst + axis;
        int lowest = limit;
        int highest = -limit;
        for (const raw_sample& s : samples) {
            lowest = std::min(lowest, static_cast<int>(s[k]));
            highest = std::max(highest, static_cast<int>(s[k]));
        }
        // On hardware 11, counts from -100 to 500 give a centre of 200: the samples then span -300
        // to 300, and the correction is 200 / 2047.5, about 0.098.
        const int centre = (lowest + highest) / 2;
        for (raw_sample& s : samples) {
            // Midrange centring leaves a count no further from zero than about half the span, so
            // it still fits in 16 bits.
            s[k] = static_cast<std::int16_t>(s[k] - centre);
        }
        correction[axis] = static_cast<double>(static_cast<float>(centre) * unit);
    }
    return correction;
}

// The samples are taken by value because centring rewrites them in place, while the caller goes on
// to use the original counts for the gyroscope.
std::optional<fit> fit_magnetometer(std::vector<raw_sample> samples,
                                    const std::vector<double>& reference, unsigned hardware,
                                    const std::string& id) {
    const auto correction = centre_magnetometer(samples, hardware);
    auto result = run_fit(reference, samples, 1, kMagnetometerTolerance, hardware);
    if (!result) {
        log_fit_failure(id, "magnetometer");
        return std::nullopt;
    }
    // With a correction of 0.098, a fitted offset of 0.02 becomes 0.118, and a fitted scale of 0.5
    // becomes 100 / 0.5 = 200.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        (*result)[2 * axis] += correction[axis];
        (*result)[2 * axis + 1] = kMagnetometerGain / (*result)[2 * axis + 1];
    }
    return result;
}

// (offset, scale) per axis from the mean resting count of the first `count` samples.
fit gyroscope_offsets(const std::vector<raw_sample>& samples, std::size_t count,
                      unsigned hardware) {
    // The count must be at least 1 and no more than the number of samples, as it is both the
    // divisor and the loop bound. The command ensures this by failing on an empty take first.
    fit result;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        double sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            sum += samples[i][kGyroscopeFirst + axis];
        }
        const double mean = sum / static_cast<double>(count);
        // The two groups have different zero points: a mean count of 2047.5 gives offset 0 here,
        // whereas in the other branch a mean of 0 does.
        if (hardware <= 9) {
            result.push_back(mean * 0.0004884004884004884 - 1);
            result.push_back(824.798583984375);
        } else {
            result.push_back(mean * 3.0518043793392844e-05);
            result.push_back(hardware >= 13 && hardware <= 15 ? 3996.036585365854
                             : hardware == 11                 ? 2279.478260869565
                                                              : 1998.018292682927);
        }
    }
    return result;
}

// A complete gyroscope calibration: every axis has an offset and a scale that is neither 0 nor 1.
bool holds_gyroscope_calibration(const configuration_node& node) {
    // Reads slots 12 to 17, the ones the command stores a gyroscope fit in. One incomplete axis
    // makes the whole answer false, and the command then replaces all three.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double offset = node.calibrate[12 + 2 * axis];
        const double scale = node.calibrate[13 + 2 * axis];
        if (near_zero(offset) || near_zero(scale) || near_zero(scale - 1)) {
            return false;
        }
    }
    return true;
}

// A missing fit leaves the node's slots as they were. The copy does not grow the target, so
// calibrate must already hold six entries from the first one on.
void store_fit(configuration_node& node, const std::optional<fit>& result, std::size_t first) {
    if (result) {
        std::copy(result->begin(), result->end(), node.calibrate.begin() + first);
    }
}

} // namespace

// False means that nothing was stored: a refused precondition, no raw samples, a failed fit that
// was required or a node that could not be read. The flags matter only in part: gyroscope_only
// overrides include_accelerometer, and a take without other sensor data gets its accelerometer
// fitted whatever include_accelerometer says.
bool manager::command_calibrate_from_take(const std::string& id, bool include_accelerometer,
                                          bool gyroscope_only) {
    const std::string call =
        call_text("calibrate_from_take", {id, include_accelerometer, gyroscope_only});
    if (!command_have_take()) {
        refuse(call, "have_take() == true");
        return false;
    }
    if (!command_is_configured(id)) {
        refuse(call, command::holds(call_text("is_configured", {id})));
        return false;
    }
    if (!command_configuration_matches_take()) {
        refuse(call, "configuration_matches_take() == true");
        return false;
    }
    const std::uint64_t key = hub->get_channel_key(id, false);
    const double gravity = local_gravity(*hub);
    if (std::abs(gravity - 1) > kTolerance) {
        std::ostringstream text;
        text << gravity;
        log::log_line(severity::info, "using local gravity from user database, ", text.str(), "g");
    }

    const take::info info = hub->get_take_info();
    const auto raw = read_raw_take(info, key);
    if (!raw) {
        log::log_line(severity::warn, "raw data logging not active for take channel id, ",
                      quote_text(id));
    }
    if (!raw || raw->samples.empty()) {
        log::log_line(severity::error, "failed to read raw data for ", Public::Name, " id, ",
                      quote_text(id));
        return false;
    }
    const std::vector<raw_sample>& samples = raw->samples;

    configuration_node_value value;
    const bool readable = config->get_node(id, value);
    configuration_node node = readable ? value.get() : configuration_node();
    const unsigned hardware = hardware_version(node, config->get_list());
    // A gselect below 2, such as 0, is raised to 2 and so selects the last tolerance column.
    const double range = std::max(node.gselect, 2.0);
    const bool others = other_sensor_data(*raw);

    std::optional<fit> accelerometer;
    std::optional<fit> magnetometer;
    std::optional<fit> gyroscope;
    if (gyroscope_only) {
        // The whole take is averaged here, not just its first 150 samples, so the node has to rest
        // throughout.
        if (others) {
            gyroscope = gyroscope_offsets(samples, samples.size(), hardware);
        }
    } else if (!others) {
        accelerometer = fit_accelerometer(samples, gravity, hardware, range, id);
        if (!accelerometer) {
            return false;
        }
    } else {
        if (include_accelerometer) {
            accelerometer = fit_accelerometer(samples, gravity, hardware, range, id);
        }
        // Runs even after a failed accelerometer fit, so one call logs the failures of both
        // sensors before it gives up.
        magnetometer =
            fit_magnetometer(samples, magnetic_reference(node, info, *hub), hardware, id);
        if ((include_accelerometer && !accelerometer) || !magnetometer) {
            return false;
        }
        // The node moves in this kind of take, so a complete gyroscope calibration is kept, and
        // otherwise just the resting start is averaged: 150 samples, or all 90 of a take of 90.
        if (!holds_gyroscope_calibration(node)) {
            gyroscope =
                gyroscope_offsets(samples, std::min(samples.size(), kRestingSamples), hardware);
        }
    }
    if (!readable) {
        return false;
    }
    // The layout of calibrate: accelerometer from 0, magnetometer from 6, gyroscope from 12, each
    // as offset and scale for three axes in turn.
    store_fit(node, accelerometer, 0);
    store_fit(node, magnetometer, 6);
    store_fit(node, gyroscope, 12);
    // The changed copy has to be set before the next line, which registers what the value then
    // holds.
    value.set(node);
    hub->register_node_calibration(value.get(), true, false);
    return true;
}

} // namespace QTX::veltra
