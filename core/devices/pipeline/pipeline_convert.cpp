/*
 * Converts raw accelerometer, magnetometer and gyroscope counts to calibrated values along three
 * branches: hardware versions up to 9, 10 to 12, and 13 upwards. Each branch picks a factor, shift
 * and clamp per sensor and hands them to convert_triple with that sensor's calibration block. The
 * older two branches set the channel bits themselves; the newest leaves them to the pipeline,
 * which takes the missing accelerometer bit as its cue.
 */
#include "devices/pipeline/pipeline_convert.hpp"

#include "devices/pipeline/pipeline_channels.hpp"

#include <algorithm>

namespace QTX::veltra {

namespace {

using node_t = QTX::track::basic_data_node<double>;

// Raw counts onto the unit range: unsigned 12-bit, signed 15-bit and signed 16-bit.
constexpr double k12Bit = 0.0004884004884004884;  // 1 / 2047.5
constexpr double k15Bit = 6.103701895199438e-05;  // 1 / 16383.5
constexpr double k16Bit = 3.0518043793392844e-05; // 1 / 32767.5
// Centres the range: count 0 becomes -1 and count 4095 becomes 4095 / 2047.5 - 1 = 1.
constexpr double kUnsignedShift = -1;             // 12-bit counts are unsigned

// Temperature sensors of the generations.
constexpr double kTempScaleOld = 0.08058608058608059;
// With the factor above, counts 0 to 4095 span -50 to 280.
constexpr double kTempOffsetOld = -50;
constexpr double kTempScaleMid = 0.01250038148136845;
constexpr double kTempOffsetMid = 3999.8779296875;

// Scaled magnetometer limits.
constexpr double kMagClamp12 = 800;
constexpr double kMagClamp10 = 100;
constexpr double kMagClamp13 = 130;
constexpr double kMagClamp15 = 800;

// The factor and shift bring a count onto the unit range before calibration; the clamp applies
// after it.
struct sensor_scale {
    double k;
    double shift;
    double clamp; // 0: no clamp
};

// (raw * k + shift - bias) * scale for the three axes of one sensor.
void convert_triple(node_t* n, std::size_t raw, std::size_t out, const float* block,
                    sensor_scale s) {
    for (std::size_t j = 0; j < 3; ++j) {
        const double bias = block[2 * j];
        const double scale = block[2 * j + 1];
        // For the unsigned 12-bit case with bias 0.1 and scale 10, count 4095 gives (2 - 1 - 0.1)
        // * 10 = 9.
        double value = (n->values[raw + j] * s.k + s.shift - bias) * scale;
        if (s.clamp > 0) {
            value = std::clamp(value, -s.clamp, s.clamp);
        }
        n->values[out + j] = value;
    }
}

void zero(node_t* n, std::size_t first, std::size_t count) {
    std::fill_n(n->values.begin() + static_cast<std::ptrdiff_t>(first), count, 0.0);
}

void convert_temp(node_t* n, double scale, double offset) {
    if (carries(*n, kChannelTempRaw)) {
        n->values[kSlotTemp] = n->values[kSlotTempRaw] * scale + offset;
        n->flags |= kChannelTemp;
    }
}

} // namespace

void pipeline_convert_raw(node_t* n, const imu_settings_t* settings) {
    const int v = settings->hardware_version;
    const float* cal = settings->calibrate;
    // Either raw channel is enough for both sensors to be converted.
    const bool has_mg = carries(*n, kChannelMagRaw) || carries(*n, kChannelGyroRaw);
    const std::uint32_t amg = kChannelAcc | kChannelMag | kChannelGyro;

    if (v <= 9) {
        const sensor_scale s{k12Bit, kUnsignedShift, 0};
        convert_triple(n, kSlotAccRaw, kSlotAcc, cal + kCalibrateAccelerometer, s);
        convert_triple(n, kSlotMagRaw, kSlotMag, cal + kCalibrateMagnetometer, s);
        convert_triple(n, kSlotGyroRaw, kSlotGyro, cal + kCalibrateGyroscope, s);
        n->flags |= amg;
        convert_temp(n, kTempScaleOld, kTempOffsetOld);
        if (!has_mg) {
            // Six slots cover m and g, which lie side by side. Without this, the shift would turn
            // an absent reading of 0 into -1 and calibrate it like a real one.
            zero(n, kSlotMag, 6);
        }
        return;
    }
    if (v <= 12) {
        convert_triple(n, kSlotAccRaw, kSlotAcc, cal + kCalibrateAccelerometer, {k15Bit, 0, 0});
        if (!has_mg) {
            zero(n, kSlotMagRaw, 6);
            n->flags |= kChannelAcc;
            convert_temp(n, kTempScaleMid, kTempOffsetMid);
            zero(n, kSlotMag, 6);
            return;
        }
        // Version 12 has 16-bit magnetometer counts and the wider limit; 10 and 11 use the 12-bit
        // factor without a shift, so their counts are signed.
        const sensor_scale mag =
            v == 12 ? sensor_scale{k16Bit, 0, kMagClamp12} : sensor_scale{k12Bit, 0, kMagClamp10};
        convert_triple(n, kSlotMagRaw, kSlotMag, cal + kCalibrateMagnetometer, mag);
        convert_triple(n, kSlotGyroRaw, kSlotGyro, cal + kCalibrateGyroscope, {k16Bit, 0, 0});
        n->flags |= amg;
        convert_temp(n, kTempScaleMid, kTempOffsetMid);
        return;
    }
    // 13 and above: the channel bits are set after the filter step.
    convert_triple(n, kSlotAccRaw, kSlotAcc, cal + kCalibrateAccelerometer, {k16Bit, 0, 0});
    if (!has_mg) {
        // The filter step reads all nine values whatever the flags say, so absent sensors must
        // read as zero.
        zero(n, kSlotMag, 6);
        return;
    }
    // Versions 13 and 14 keep the 12-bit magnetometer factor; 15 and above use the 16-bit one.
    const sensor_scale mag =
        v <= 14 ? sensor_scale{k12Bit, 0, kMagClamp13} : sensor_scale{k16Bit, 0, kMagClamp15};
    convert_triple(n, kSlotMagRaw, kSlotMag, cal + kCalibrateMagnetometer, mag);
    convert_triple(n, kSlotGyroRaw, kSlotGyro, cal + kCalibrateGyroscope, {k16Bit, 0, 0});
}

} // namespace QTX::veltra
