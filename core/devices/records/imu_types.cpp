/*
 * Fills the device records with their defaults, moves timing and calibration between them, and
 * works out how many bytes a node contributes to a frame. The plain initialisers zero a whole
 * record, so they come first; the version functions then overwrite only the fields they own. For a
 * node, the EEPROM image supplies the device flags and hardware version, the version selects the
 * measuring ranges, and the ranges select which calibration blocks are copied. The size functions
 * then read the channel and device flags. No state is kept here apart from constants.
 */
#include "devices/records/imu_types.hpp"

#include <cmath>
#include <cstring>

namespace {

constexpr std::int32_t settings_version = 1;
constexpr std::int32_t eeprom_version = 2;
constexpr std::int32_t controller_eeprom_version = 2;
constexpr std::int32_t controller_baud_rate = 1000000;
constexpr std::int32_t controller_transfer_unit = 62;
constexpr std::int32_t status_version = 1;

// Copied as one block into a field of the same 9 by 4 shape, so both dimensions must change
// together.
constexpr std::uint8_t controller_entry_table[9][4] = {
    {0x01, 0xFF, 0xFF, 0xCC}, {0x03, 0xFF, 0xFF, 0xCC}, {0x03, 0x19, 0xC4, 0xFF},
    {0x01, 0x19, 0xD2, 0xFF}, {0x03, 0xD8, 0xBE, 0x2D}, {0x01, 0xD8, 0xBE, 0x2D},
    {0x01, 0x00, 0x0A, 0xFF}, {0x03, 0x00, 0x0A, 0xFF}, {0x01, 0x00, 0x28, 0xFF}};

constexpr std::uint8_t stream_magic[8] = {0x78, 0x78, 0x78, 0xFF, 0x69, 0x7A, 0x39, 0x05};
constexpr std::uint32_t stream_version = 4;

// Node periods: 0.01 s, and 0.01001 s for the hardware whose clock runs slightly slow.
constexpr float node_period = 0.01f;
constexpr float node_period_slow = 0.01001f;

constexpr float default_gain = 0.5f;
constexpr float default_track_gyroscope_bias = 1.0f;

constexpr std::int32_t channels_raw_only = imu_channel_raw;
constexpr std::int32_t channels_orientation =
    imu_channel_gq | imu_channel_gdq | imu_channel_la | imu_channel_em;

// Two ranges are the same range when they differ by less than this.
constexpr double range_tolerance = 1e-6;

// The part of a settings record that depends on the hardware version alone.
struct version_defaults {
    float h;
    float range_accelerometer;
    float range_magnetometer;
    float range_gyroscope;
    std::int32_t channel_flags;
};

// Versions outside 1..16 become 16, so 0 and 17 both count as 16. The lookups below rely on this,
// as their default branch then stands for version 16 only.
int clamp_hardware_version(int hardware_version) {
    if (hardware_version < imu_hardware_version_min ||
        hardware_version > imu_hardware_version_max) {
        return imu_hardware_version_max;
    }
    return hardware_version;
}

// Expects a clamped version. Each range listed here also appears in eeprom_ranges_of for the same
// version; if the two drift apart, imu_settings_copy_calibrate finds no matching slot and copies
// nothing for that sensor.
version_defaults defaults_of(int v) {
    if (v <= 9) {
        return {node_period, 2.0f, 100.0f, 500.0f, channels_raw_only};
    }
    switch (v) {
    case 10:
        return {node_period, 2.0f, 100.0f, 2000.0f, channels_raw_only};
    case 11:
    case 12:
        return {node_period_slow, 2.0f, 100.0f, 2000.0f, channels_raw_only};
    case 13:
        return {node_period, 2.0f, 400.0f, 4000.0f, channels_orientation};
    case 14:
    case 15:
        return {node_period, 2.0f, 100.0f, 4000.0f, channels_orientation};
    default:
        return {node_period, 2.0f, 100.0f, 2000.0f, channels_raw_only};
    }
}

// The ranges a node's calibration blocks were made for, slot by slot; an unused slot holds 0.
struct eeprom_ranges {
    float accelerometer[4];
    float magnetometer;
    float gyroscope[3];
};

// Slot order matters, since slot k describes calibration block k of the image. Versions 15 and 16
// list the same gyroscope range in the first two slots.
eeprom_ranges eeprom_ranges_of(int v) {
    if (v <= 9) {
        return {{2, 6, 0, 0}, 100, {500, 0, 0}};
    }
    switch (v) {
    case 10:
        return {{2, 6, 0, 0}, 100, {2000, 0, 0}};
    case 11:
        return {{2, 4, 0, 0}, 100, {2000, 0, 0}};
    case 12:
        return {{2, 4, 8, 0}, 100, {2000, 0, 0}};
    case 13:
        return {{2, 4, 8, 16}, 400, {2000, 4000, 0}};
    case 14:
        return {{2, 4, 8, 16}, 100, {2000, 4000, 0}};
    case 15:
        return {{2, 8, 0, 0}, 100, {4000, 4000, 0}};
    default:
        return {{2, 8, 0, 0}, 100, {2000, 2000, 0}};
    }
}

// Rate and bandwidth tables of the hardware that selects its output rates (version 14 on).
constexpr float table_rate_accelerometer[4] = {100, 400, 800, 1600};
constexpr float table_reserved0[2] = {0, 150};
constexpr float table_rate_gyroscope[4] = {200, 400, 500, 1000};
constexpr float table_bandwidth_accelerometer[4] = {50, 200, 400, 800};
constexpr float table_reserved1_v14[4] = {1, 2, 4, 8};
constexpr float table_reserved1[4] = {100, 200, 400, 600};
constexpr float table_bandwidth_gyroscope[4] = {92, 184, 250, 250};
constexpr float table_reserved2[5] = {0.0105f, 0.0051f, 0.0026f, 0.0018f, 0.0011f};

// Both arrays must have the same length or the call does not compile, and because dst is a
// reference to an array, sizeof gives its full size rather than that of a pointer.
template <typename T, std::size_t N> void copy_array(T (&dst)[N], const T (&src)[N]) {
    std::memcpy(dst, src, sizeof(dst));
}

bool same_range(float a, float b) {
    return std::fabs(static_cast<double>(a) - static_cast<double>(b)) < range_tolerance;
}

// Maps 0, 1 and 2 to the accelerometer, magnetometer and gyroscope blocks, at float offsets 0, 6
// and 12.
float* calibrate_block(imu_settings_t* settings, int which) {
    return settings->calibrate + which * imu_calibrate_block;
}

} // namespace

// Leaves hardware_version, h and the ranges at 0 until imu_settings_init_version or
// imu_settings_copy_eeprom sets them.
void imu_settings_init(imu_settings_t* settings) {
    std::memset(settings, 0, sizeof(*settings));
    settings->version = settings_version;
    settings->tail_marker = imu_tail_marker;
}

// The checksum stays 0. It covers the bytes before it, so it has to be computed after the last of
// them is written.
void imu_eeprom_init(imu_eeprom_t* eeprom) {
    std::memset(eeprom, 0, sizeof(*eeprom));
    eeprom->version = eeprom_version;
    eeprom->tail_marker = imu_tail_marker;
}

// The UUID, the barometer coefficients and the checksum remain zero for the caller to fill.
void imu_controller_eeprom_init(imu_controller_eeprom_t* eeprom) {
    std::memset(eeprom, 0, sizeof(*eeprom));
    eeprom->version = controller_eeprom_version;
    eeprom->baud_rate = controller_baud_rate;
    std::memcpy(eeprom->entry_table, controller_entry_table, sizeof(eeprom->entry_table));
    eeprom->transfer_unit = controller_transfer_unit;
    eeprom->tail_marker = imu_tail_marker;
}

void imu_controller_status_init(imu_controller_status_t* status) {
    std::memset(status, 0, sizeof(*status));
    status->version = status_version;
    status->tail_marker = imu_tail_marker;
}

void imu_measurement_stream_init(imu_measurement_stream_t* stream) {
    std::memset(stream, 0, sizeof(*stream));
    std::memcpy(stream->magic, stream_magic, sizeof(stream->magic));
    stream->version = stream_version;
    stream->tail_marker = imu_tail_marker;
}

// Call this after channel_flags has been chosen: a nonzero choice is kept, while h, the ranges,
// the gain and the bias tracking are overwritten even if the caller had set them. The stored
// version is the clamped one.
void imu_settings_init_version(imu_settings_t* settings, int hardware_version) {
    const int v = clamp_hardware_version(hardware_version);
    const version_defaults d = defaults_of(v);
    settings->hardware_version = v;
    settings->h = d.h;
    settings->range_accelerometer = d.range_accelerometer;
    settings->range_magnetometer = d.range_magnetometer;
    settings->range_gyroscope = d.range_gyroscope;
    if (settings->channel_flags == 0) {
        settings->channel_flags = d.channel_flags;
    }
    settings->gain = default_gain;
    settings->track_gyroscope_bias = default_track_gyroscope_bias;
}

// Does not clear the record, so tables that a version lacks keep their former content; calling
// imu_eeprom_init first makes them zero.
void imu_eeprom_init_version(imu_eeprom_t* eeprom, int hardware_version) {
    const int v = clamp_hardware_version(hardware_version);
    const eeprom_ranges r = eeprom_ranges_of(v);
    eeprom->hardware_version = v;
    copy_array(eeprom->range_accelerometer, r.accelerometer);
    eeprom->range_magnetometer = r.magnetometer;
    copy_array(eeprom->range_gyroscope, r.gyroscope);
    // Older hardware has no rate selection, so its rate and bandwidth tables are left alone.
    if (v < imu_rate_table_version) {
        return;
    }
    copy_array(eeprom->rate_accelerometer, table_rate_accelerometer);
    copy_array(eeprom->reserved_table0, table_reserved0);
    copy_array(eeprom->rate_gyroscope, table_rate_gyroscope);
    copy_array(eeprom->bandwidth_accelerometer, table_bandwidth_accelerometer);
    copy_array(eeprom->bandwidth_gyroscope, table_bandwidth_gyroscope);
    // Version 14 has its own values for this table and does not write reserved_table2.
    if (v == imu_rate_table_version) {
        copy_array(eeprom->reserved_table1, table_reserved1_v14);
        return;
    }
    copy_array(eeprom->reserved_table1, table_reserved1);
    copy_array(eeprom->reserved_table2, table_reserved2);
}

// Ranges, calibration, flags and hardware version of dst stay as they are, so the two records may
// belong to different sensors.
void imu_settings_copy_timing(imu_settings_t* dst, const imu_settings_t* src) {
    dst->h = src->h;
    dst->rate_accelerometer = src->rate_accelerometer;
    dst->rate_magnetometer = src->rate_magnetometer;
    dst->rate_gyroscope = src->rate_gyroscope;
    dst->bandwidth_accelerometer = src->bandwidth_accelerometer;
    dst->bandwidth_magnetometer = src->bandwidth_magnetometer;
    dst->bandwidth_gyroscope = src->bandwidth_gyroscope;
    dst->filter_stride = src->filter_stride;
    dst->num_sample = src->num_sample;
    dst->stride_magnetometer = src->stride_magnetometer;
    dst->magnetometer_start = src->magnetometer_start;
}

// Matches by range value, not by slot number. A sensor whose range matches no slot keeps the
// calibration already in settings.
void imu_settings_copy_calibrate(imu_settings_t* settings, const imu_eeprom_t* eeprom) {
    constexpr std::size_t block_bytes = sizeof(float) * imu_calibrate_block;
    // The loop does not stop at a match, so the last matching slot wins.
    for (int k = 0; k < 4; ++k) {
        if (same_range(eeprom->range_accelerometer[k], settings->range_accelerometer)) {
            std::memcpy(calibrate_block(settings, 0), eeprom->calibrate_accelerometer[k],
                        block_bytes);
        }
    }
    // The image's flags decide this, not those in settings. The magnetometer and gyroscope blocks
    // lie next to each other, so one clear of two blocks removes both.
    if ((eeprom->device_flags & imu_device_accelerometer_only) != 0) {
        std::memset(calibrate_block(settings, 1), 0, 2 * block_bytes);
        return;
    }
    if (same_range(eeprom->range_magnetometer, settings->range_magnetometer)) {
        std::memcpy(calibrate_block(settings, 1), eeprom->calibrate_magnetometer, block_bytes);
    }
    // With the version 15 ranges of 4000 in slots 0 and 1, both match and the block of slot 1
    // remains.
    for (int k = 0; k < 3; ++k) {
        if (same_range(eeprom->range_gyroscope[k], settings->range_gyroscope)) {
            std::memcpy(calibrate_block(settings, 2), eeprom->calibrate_gyroscope[k], block_bytes);
        }
    }
}

// The version defaults must come before the calibration, because they set the ranges by which the
// blocks are chosen.
void imu_settings_copy_eeprom(imu_settings_t* settings, const imu_eeprom_t* eeprom) {
    settings->device_flags = eeprom->device_flags;
    imu_settings_init_version(settings, eeprom->hardware_version);
    imu_settings_copy_calibrate(settings, eeprom);
}

// Raw values are not counted here because their size is fixed. The two pressure values depend on
// the device flag alone, whatever channels are selected. The orientation default gives 4 + 4 + 3 +
// 1 = 12, or 14 with pressure.
int imu_settings_num_channel(const imu_settings_t* settings) {
    const std::int32_t f = settings->channel_flags;
    const std::int32_t e = settings->device_flags;
    int n = 0;
    n += (f & imu_channel_gq) != 0 ? 4 : 0;
    n += (f & imu_channel_gdq) != 0 ? 4 : 0;
    n += (f & imu_channel_la) != 0 ? 3 : 0;
    n += (f & imu_channel_em) != 0 ? 1 : 0;
    n += (e & imu_device_pressure) != 0 ? 2 : 0;
    if ((f & imu_channel_sensor) != 0) {
        n += (e & imu_device_accelerometer_only) != 0 ? 3 : 9;
    }
    return n;
}

int imu_settings_num_raw(const imu_settings_t* settings) {
    if ((settings->channel_flags & imu_channel_raw) == 0) {
        return 0;
    }
    return (settings->device_flags & imu_device_accelerometer_only) != 0 ? 3 : 9;
}

// The float flag widens the channel values only; raw values stay at 2 bytes each. Twelve
// orientation values take 24 bytes as half floats and 48 as floats, and nine raw values add 18.
int imu_settings_num_bytes(const imu_settings_t* settings) {
    const int value_bytes = (settings->channel_flags & imu_channel_float) != 0 ? 4 : 2;
    const int extra_bytes = (settings->channel_flags & imu_channel_extra) != 0 ? 12 : 0;
    return imu_settings_num_channel(settings) * value_bytes + 2 * imu_settings_num_raw(settings) +
           extra_bytes;
}
