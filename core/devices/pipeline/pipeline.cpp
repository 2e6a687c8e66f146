/*
 * Takes frames of node samples through conversion, smoothing and orientation filtering, and
 * publishes them to the hub. open builds keys, settings and states as parallel lists indexed by
 * node position, while the frame itself is looked up by key. write_frame copies the samples in,
 * lets update_frame work on them in place and then publishes the frame under a running counter.
 * close feeds the learned gyroscope biases back into the caller's settings and empties the frame,
 * without which open refuses the same keys again.
 */
#include "devices/pipeline/pipeline.hpp"

#include "devices/fusion/imu_impl_settings.hpp"
#include "devices/pipeline/pipeline_channels.hpp"
#include "devices/pipeline/pipeline_convert.hpp"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <limits>
#include <string>

namespace QTX::veltra {

namespace {

using node_t = QTX::track::basic_data_node<double>;

constexpr const char* kPrefilterSetting = "imu_prefilter_a";
constexpr std::size_t kPrefiltersPerNode = 9; // a, m, g
constexpr double kPrefilterMeasurementNoise = 0.01;
constexpr double kPrefilterSmallestNoise = 1e-8;
constexpr double kPrefilterNoiseDecades = 8;

// The filter's largest output: q, dq, linear acceleration, error figure.
constexpr std::size_t kFilterOutputs = 12;

// Calibration scales at or below this leave the gyroscope bias alone.
constexpr float kSmallestGyroScale = 1.1920929e-6f;

node_t fresh_sample(std::uint64_t key) {
    node_t n;
    n.key = key;
    return n;
}

// Process noise of the prefilters from the setting's value a < 1: 10^(-8(1 - a)), or the
// smallest noise for negative a.
double prefilter_noise(double a) {
    if (a < 0) {
        return kPrefilterSmallestNoise;
    }
    // a = 0 gives 1e-8, a = 0.5 gives 1e-4, and a near 1 approaches 1. More process noise makes a
    // Kalman filter follow its input more closely, so a larger a smooths less.
    return std::pow(10.0, -kPrefilterNoiseDecades * (1 - a));
}

// False means no smoothing: the entry is missing, is not entirely a number, or is 1 or more. The
// last case has already overwritten *a, so callers must go by the return value.
bool read_prefilter_setting(pipeline_hub& hub, double* a) {
    std::string text;
    if (!hub.read_system_nvp(kPrefilterSetting, text)) {
        return false;
    }
    try {
        *a = boost::lexical_cast<double>(text);
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
    return *a < 1; // false for not-a-number too
}

// Reads out as a packed list in which absent parts take no room. With all flags set, dq starts at
// 4, linear acceleration at 8 and the error is at 11, filling kFilterOutputs; with linear
// acceleration and error only, they start at 4 and 7.
void write_filter_outputs(node_t* n, const double* out, std::int32_t filter_flags) {
    std::copy_n(out, 4, n->values.begin() + kSlotGq);
    n->flags |= kChannelGq;
    std::size_t next = 4;
    if ((filter_flags & QTX::imu::kFlagOutputDeltaQ) != 0) {
        std::copy_n(out + next, 4, n->values.begin() + kSlotGdq);
        n->flags |= kChannelGdq;
        next += 4;
    }
    if ((filter_flags & QTX::imu::kFlagOutputLinearAcc) != 0) {
        std::copy_n(out + next, 3, n->values.begin() + kSlotLa);
        n->flags |= QTX::veltra::kChannelLa;
        next += 3;
    }
    if ((filter_flags & QTX::imu::kFlagOutputError) != 0) {
        n->values[kSlotEm] = out[next];
        n->flags |= kChannelEm;
    }
}

void stamp_time(node_t* n, double dt, std::uint64_t counter, double connect_time) {
    n->flags |= kChannelDt | kChannelTimestamp | kChannelSystime;
    n->values[kSlotDt] = dt;
    // Time is counted in frames, not read from a clock: counter 100 at dt 0.01 gives 1.0.
    n->values[kSlotTimestamp] = static_cast<double>(counter) * dt;
    n->values[kSlotSystime] = connect_time;
}

} // namespace

pipeline::pipeline(const unsigned long key, const std::shared_ptr<pipeline_hub>& hub)
    : source_key(key), shared(hub) {}

bool pipeline::open(const std::vector<unsigned long>& node_keys,
                    const std::vector<imu_settings_t>& node_settings) {
    if (node_keys.empty() || node_settings.empty() || node_keys.size() != node_settings.size()) {
        return false;
    }
    // Check every key before touching the frame, so a refused open leaves no half-made state.
    for (std::size_t i = 0; i < node_keys.size(); ++i) {
        // Searching only the keys before position i means that a hit is a repeat and not the key
        // itself.
        if (frame.count(node_keys[i]) != 0 ||
            std::find(node_keys.begin(), node_keys.begin() + static_cast<std::ptrdiff_t>(i),
                      node_keys[i]) != node_keys.begin() + static_cast<std::ptrdiff_t>(i)) {
            return false;
        }
    }
    const bool source_is_node =
        std::find(node_keys.begin(), node_keys.end(), source_key) != node_keys.end();
    if (!source_is_node && frame.count(source_key) != 0) {
        return false;
    }

    frame_counter = 0;
    for (const auto key : node_keys) {
        frame.emplace(key, fresh_sample(key));
    }
    // A source that is not one of the nodes gets an entry of its own, making the frame one larger
    // than keys; update_frame tells the two cases apart by that size.
    if (!source_is_node) {
        frame.emplace(source_key, fresh_sample(source_key));
    }
    keys.assign(node_keys.begin(), node_keys.end());
    settings = node_settings;
    states.resize(settings.size());
    for (std::size_t i = 0; i < settings.size(); ++i) {
        QTX::imu::imu_state_copy_settings(&states[i], &settings[i]);
    }

    // An empty list is how update_frame knows that smoothing is off, so a missing or unusable
    // setting still lets open succeed.
    prefilters.clear();
    double a = 0;
    if (!shared || !read_prefilter_setting(*shared, &a)) {
        return true;
    }
    const QTX::imu::impl_scalar_kf_t start{0, 0, 1, prefilter_noise(a), kPrefilterMeasurementNoise};
    // Channel j of node i lives at 9 * i + j, in the order of the sample's a, m and g slots.
    prefilters.assign(kPrefiltersPerNode * states.size(), start);
    return true;
}

bool pipeline::write_frame(const std::vector<node_t>& nodes,
                           const std::vector<imu_settings_t>& live_settings) {
    if (nodes.empty() || nodes.size() != keys.size()) {
        return false;
    }
    if (!live_settings.empty() && live_settings.size() != keys.size()) {
        return false;
    }
    if (!shared) {
        return false;
    }
    // Read once, so that the whole frame shares one connect time.
    const double connect_time = shared->get_connect_time();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto it = frame.find(keys[i]);
        if (it == frame.end()) {
            return false;
        }
        // Samples are matched by position, not by the key they carry. Replacing the whole sample
        // also drops the flags and values of the previous frame.
        it->second = nodes[i];
        it->second.active = true;
    }
    bool changed = false;
    if (!update_frame(live_settings, connect_time, changed)) {
        return false;
    }
    // One warming filter holds back every node's sample. The counter stands still, but the call
    // still counts as a success.
    if (changed) {
        return true; // a filter is warming up: nothing is published yet
    }
    // Wraps to 1 so that 0 keeps meaning that nothing has been published since open. The step
    // comes after update_frame, so the first published frame has counter 1 and a source timestamp
    // of 0.
    frame_counter =
        frame_counter == std::numeric_limits<std::uint64_t>::max() ? 1 : frame_counter + 1;
    return shared->set_all(source_key, frame_counter, frame);
}

bool pipeline::update_frame(const std::vector<imu_settings_t>& live_settings,
                            const double connect_time, bool& changed) {
    // Checked here as well because the method is public and indexes these lists by node position.
    if (!live_settings.empty() && live_settings.size() != keys.size()) {
        return false;
    }
    if (states.size() != keys.size() || settings.size() != keys.size()) {
        return false;
    }
    double frame_dt = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto it = frame.find(keys[i]);
        if (it == frame.end()) {
            return false;
        }
        node_t& n = it->second;
        // A node that brings its own dt gets its timestamp from that value, before the filter's dt
        // replaces it below.
        if (carries(n, kChannelDt)) {
            n.flags |= kChannelTimestamp | kChannelSystime;
            n.values[kSlotTimestamp] = static_cast<double>(frame_counter) * n.values[kSlotDt];
            n.values[kSlotSystime] = connect_time;
        }
        // Without acceleration there is nothing to filter; the node stays in the frame but has no
        // say in frame_dt.
        if (!carries(n, kChannelAcc) && !carries(n, kChannelAccRaw)) {
            continue;
        }
        if (!carries(n, kChannelAcc)) {
            pipeline_convert_raw(&n, &settings[i]);
        }
        if (!prefilters.empty()) {
            for (std::size_t j = 0; j < kPrefiltersPerNode; ++j) {
                // One NaN or infinity would hold the smoothed value at NaN for good; it passes by
                // the prefilter, and the orientation filter refuses the sample on its own.
                if (!std::isfinite(n.values[kSlotAcc + j])) {
                    continue;
                }
                QTX::imu::impl_scalar_kf_t& kf = prefilters[kPrefiltersPerNode * i + j];
                kf.z = n.values[kSlotAcc + j];
                n.values[kSlotAcc + j] = QTX::imu::impl_scalar_kf_step(&kf);
            }
        }
        QTX::imu::imu_state_t& state = states[i];
        // A node that arrives with an orientation keeps it: its filter does not run and its live
        // settings are not applied.
        if (!carries(n, kChannelGq)) {
            if (!live_settings.empty()) {
                QTX::imu::imu_state_update_settings(&state, &live_settings[i]);
            }
            static_assert(kSlotMag == kSlotAcc + 3 && kSlotGyro == kSlotAcc + 6,
                          "the filter reads a, m and g as one run of nine values");
            double out[kFilterOutputs];
            // The orientation before the step, read with the filter's input-orientation flag.
            std::copy_n(n.values.begin() + kSlotGq, 4, out);
            // Clears the entries that the filter may leave unwritten.
            std::fill(out + 4, out + kFilterOutputs, 0.0);
            // Positive means warming up and zero means that out is valid. On a negative result the
            // node simply goes on without a new orientation, and the other nodes are unaffected.
            const int r = QTX::imu::impl_update(&state, n.values.data() + kSlotAcc, out);
            if (r > 0) {
                changed = true;
            } else if (r == 0) {
                write_filter_outputs(&n, out, state.flags);
            }
        }
        // After a raw conversion only generations 13 and above still lack this bit. The has_mg
        // test mirrors the one in pipeline_convert_raw, so zeroed m and g are not flagged as
        // measured.
        if (!carries(n, kChannelAcc)) {
            const bool has_mg = carries(n, kChannelMagRaw) || carries(n, kChannelGyroRaw);
            n.flags |= has_mg ? (kChannelAcc | kChannelMag | kChannelGyro) : kChannelAcc;
            if (carries(n, kChannelTempRaw)) {
                n.flags |= kChannelTemp;
            }
        }
        n.values[kSlotDt] = state.dt;
        // The longest step among the processed nodes becomes the frame's dt; if none was processed
        // it stays 0.
        frame_dt = std::max(frame_dt, state.dt);
    }

    // The source's own entry carries the frame's time values.
    auto source = frame.size() > keys.size() ? frame.find(source_key) : frame.begin();
    if (source == frame.end()) {
        return false;
    }
    stamp_time(&source->second, frame_dt, frame_counter, connect_time);
    return true;
}

bool pipeline::close(std::vector<imu_settings_t>& node_settings) {
    // If the counts differ, the biases are dropped, but the frame is still emptied and the call
    // succeeds.
    if (!states.empty() && states.size() == node_settings.size()) {
        for (std::size_t i = 0; i < states.size(); ++i) {
            // The filter holds the bias in its own gyroscope unit; the calibration corrects the
            // calibrated values, which are in degrees per second when the filter converts them.
            const bool radians = (states[i].flags & QTX::imu::kFlagGyroDegrees) != 0;
            const double to_calibrated = radians ? QTX::imu::kRadToDeg : 1.0;
            float* block = node_settings[i].calibrate + kCalibrateGyroscope;
            for (std::size_t j = 0; j < 3; ++j) {
                float& bias = block[2 * j];
                const float scale = block[2 * j + 1];
                // The correction divides by the scale, so a zero or tiny one would blow the bias
                // up.
                if (std::fabs(scale) > kSmallestGyroScale) {
                    // Conversion computes (raw - bias) * scale, so removing an offset b after
                    // scaling equals raising the bias by b / scale. With a scale of 2000, a
                    // learned offset of 1 adds 0.0005.
                    bias =
                        bias + static_cast<float>(states[i].gyro_bias[j] * to_calibrated) / scale;
                }
            }
        }
    }
    // keys and states stay filled, but with the frame empty write_frame fails at its first lookup
    // until open runs again.
    frame_counter = 0;
    frame.clear();
    return true;
}

} // namespace QTX::veltra
