// The three record helpers of the source interface: a configured node into the device settings
// record a source is started with, and into a node memory record.

#include "devices/records/imu_types.hpp"
#include "shared_data/plugin/source_base.hpp"

#include <algorithm>
#include <cmath>

namespace QTX::veltra::source {

namespace {

// filter_flags: warm-up strapdown and gyroscope rates in degrees, always.
constexpr std::int32_t kFilterBase = 0x88;
constexpr std::int32_t kFilterAccelerometer = 0x1;
constexpr std::int32_t kFilterAllSensors = 0x7;
// The output bits of filter_flags that follow the record's channel flags.
constexpr std::int32_t kFilterDeltaQ = 0x10;
constexpr std::int32_t kFilterLinearAcc = 0x20;
constexpr std::int32_t kFilterError = 0x40;

// Two ranges of a record name the same range when closer than this.
constexpr float kRangeTolerance = 1.1920929e-6f;

// A node's calibrate holds three blocks of this size in a row: accelerometer, magnetometer,
// gyroscope.
constexpr std::size_t kBlock = imu_calibrate_block;
constexpr std::size_t kAccelerometerBlock = 0;
constexpr std::size_t kMagnetometerBlock = kBlock;
constexpr std::size_t kGyroscopeBlock = 2 * kBlock;

// The difference is absolute, and a NaN range matches nothing.
bool same_range(float a, float b) {
    return std::fabs(a - b) <= kRangeTolerance;
}

void copy_block(const configuration_node& node, std::size_t first, float* block) {
    for (std::size_t i = 0; i < kBlock; ++i) {
        block[i] = static_cast<float>(node.calibrate[first + i]);
    }
}

// The accel mark wins over pipeline_select. A positive selection supplies the sensor bits itself,
// so 3 gives 0x8B; zero means all sensors, 0x8F; a negative one leaves no sensor bit, 0x88.
std::int32_t sensor_bits(const configuration_node& node) {
    if (node.accel) {
        return kFilterBase | kFilterAccelerometer;
    }
    if (node.pipeline_select > 0) {
        return static_cast<std::int32_t>(node.pipeline_select) | kFilterBase;
    }
    if (node.pipeline_select == 0) {
        return kFilterBase | kFilterAllSensors;
    }
    return kFilterBase;
}

} // namespace

// Six reference values are the magnetic vector and then gravity; three are the magnetic vector
// alone, with gravity set to (0, 1, 0). Any other size leaves both vectors as the caller had them.
void base::copy_node_to_settings(const configuration_node& node, imu_settings_t& settings) {
    const auto& reference = node.geomagnetic;
    if (reference.size() == 6) {
        for (std::size_t i = 0; i < 3; ++i) {
            settings.magnetic[i] = static_cast<float>(reference[i]);
            settings.gravity[i] = static_cast<float>(reference[3 + i]);
        }
    } else if (reference.size() == 3) {
        for (std::size_t i = 0; i < 3; ++i) {
            settings.magnetic[i] = static_cast<float>(reference[i]);
        }
        settings.gravity[0] = 0;
        settings.gravity[1] = 1;
        settings.gravity[2] = 0;
    }
    for (std::size_t i = 0; i < node.calibrate.size(); ++i) {
        settings.calibrate[i] = static_cast<float>(node.calibrate[i]);
    }
    settings.h = static_cast<float>(node.time_step);
    // Reads settings.channel_flags, which this method does not set, so the caller has to fill them
    // beforehand.
    update_node_to_settings(node, settings);
}

// Builds filter_flags from nothing instead of adding to the old value, so a channel switched off
// loses its output bit too. pipeline_select 0 with the gdq and la channels gives 0x8F | 0x10 |
// 0x20 = 0xBF.
void base::update_node_to_settings(const configuration_node& node, imu_settings_t& settings) {
    settings.gain = static_cast<float>(node.gain);
    settings.track_gyroscope_bias = static_cast<float>(node.track_gyroscope_bias);
    std::int32_t flags = sensor_bits(node);
    if ((settings.channel_flags & imu_channel_gdq) != 0) {
        flags |= kFilterDeltaQ;
    }
    if ((settings.channel_flags & imu_channel_la) != 0) {
        flags |= kFilterLinearAcc;
    }
    if ((settings.channel_flags & imu_channel_em) != 0) {
        flags |= kFilterError;
    }
    settings.filter_flags = flags;
}

// Stores each calibration block only where the record's range equals the one in use; blocks for
// other ranges keep their values. The checksum is not renewed here, so whoever writes the record
// computes it afterwards, as serial::write_eeprom does.
void base::copy_node_to_eeprom(const configuration_node& node, imu_eeprom_t& record) {
    // The magnetometer and gyroscope ranges the record's hardware version selects.
    imu_settings_t selected;
    imu_settings_init(&selected);
    imu_settings_copy_eeprom(&selected, &record);

    // The accelerometer range comes from the node, not from the record, since it is chosen per
    // node. A gselect that matches no stored range leaves all accelerometer blocks unchanged.
    const auto gselect = static_cast<float>(node.gselect);
    for (std::size_t i = 0; i < std::size(record.range_accelerometer); ++i) {
        if (same_range(record.range_accelerometer[i], gselect)) {
            copy_block(node, kAccelerometerBlock, record.calibrate_accelerometer[i]);
        }
    }
    if (same_range(record.range_magnetometer, selected.range_magnetometer)) {
        copy_block(node, kMagnetometerBlock, record.calibrate_magnetometer);
    }
    for (std::size_t i = 0; i < std::size(record.range_gyroscope); ++i) {
        if (same_range(record.range_gyroscope[i], selected.range_gyroscope)) {
            copy_block(node, kGyroscopeBlock, record.calibrate_gyroscope[i]);
        }
    }
}

} // namespace QTX::veltra::source
