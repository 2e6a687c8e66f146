#pragma once

// Fixed-layout records exchanged between the host, the bus controller and its sensor nodes, and
// the plain functions that fill them. Every record is packed little-endian exactly as it travels
// on the wire; the layouts are pinned by the static_asserts below.

#include "devices/records/imu_checksum.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "device records are sent byte for byte and assume a little-endian host");

// Every record carries this word at a fixed offset.
inline constexpr std::int32_t imu_tail_marker = 120;

// imu_settings_t::channel_flags: what a node streams in its frame block.
inline constexpr std::int32_t imu_channel_gq = 0x1;     // global orientation, 4 values
inline constexpr std::int32_t imu_channel_gdq = 0x2;    // delta orientation, 4 values
inline constexpr std::int32_t imu_channel_la = 0x4;     // linear acceleration, 3 values
inline constexpr std::int32_t imu_channel_sensor = 0x8; // calibrated triples, 9 (or 3) values
inline constexpr std::int32_t imu_channel_raw = 0x10;   // raw 16-bit triples, 9 (or 3) values
inline constexpr std::int32_t imu_channel_em = 0x20;    // error term, 1 value
inline constexpr std::int32_t imu_channel_float = 0x40; // values as f32 instead of half floats
inline constexpr std::int32_t imu_channel_extra = 0x80; // three extra u32 words per sample

// imu_settings_t::device_flags and imu_eeprom_t::device_flags.
inline constexpr std::int32_t imu_device_pressure = 0x1;
inline constexpr std::int32_t imu_device_accelerometer_only = 0x2;

// Hardware versions: anything outside the range counts as the newest.
inline constexpr int imu_hardware_version_min = 1;
inline constexpr int imu_hardware_version_max = 16;
// The first hardware that selects its output rates from a table.
inline constexpr int imu_rate_table_version = 14;

// A calibration block: x bias, x scale, y bias, y scale, z bias, z scale.
inline constexpr int imu_calibrate_block = 6;

struct imu_settings_t {
    std::int32_t version;
    float gravity[3];
    float magnetic[3];
    float calibrate[3 * imu_calibrate_block]; // accelerometer, magnetometer, gyroscope
    float h;
    float range_accelerometer;
    float range_magnetometer;
    float range_gyroscope;
    float rate_accelerometer;
    float rate_magnetometer;
    float rate_gyroscope;
    float bandwidth_accelerometer;
    float bandwidth_magnetometer;
    float bandwidth_gyroscope;
    std::int32_t channel_flags;
    std::int32_t device_flags;
    float gain;
    float track_gyroscope_bias;
    std::int32_t hardware_version;
    std::int32_t filter_flags;
    std::int32_t filter_stride;
    std::int32_t num_sample;
    std::int32_t stride_magnetometer;
    std::int32_t magnetometer_start;
    std::int32_t tail_marker;
    std::uint8_t reserved[72];
};

struct imu_eeprom_t {
    std::int32_t version;
    std::int32_t hardware_version;
    std::uint8_t reserved0[4];
    std::int32_t device_flags;
    std::uint8_t reserved1[16];
    float calibrate_accelerometer[4][imu_calibrate_block];
    float calibrate_magnetometer[imu_calibrate_block];
    float calibrate_gyroscope[3][imu_calibrate_block];
    std::uint8_t reserved2[24];
    float range_accelerometer[4];
    float range_magnetometer;
    float range_gyroscope[3];
    float rate_accelerometer[4];
    float reserved_table0[2];
    float rate_gyroscope[4];
    float bandwidth_accelerometer[4];
    float reserved_table1[4];
    float bandwidth_gyroscope[4];
    float reserved_table2[5];
    std::int32_t tail_marker;
    std::uint8_t reserved3[116];
    std::int32_t checksum;
};

struct imu_controller_eeprom_t {
    std::int32_t version;
    std::uint8_t reserved0[40];
    char uuid[36]; // text form of a UUID, not terminated
    std::uint8_t reserved1[8];
    std::int32_t baud_rate;
    std::uint8_t reserved2[4];
    std::uint8_t entry_table[9][4];
    std::uint8_t reserved3[6];
    std::uint16_t barometer_coefficients[6]; // C1..C6
    std::uint8_t reserved4[2];
    std::int32_t transfer_unit;
    std::int32_t tail_marker;
    std::uint8_t reserved5[92];
    std::int32_t checksum;
};

struct imu_controller_timestep_t {
    std::int32_t version;
    float h_bus;
    std::uint16_t stride_barometric_p;
    std::uint16_t stride_barometric_t;
    std::int32_t tail_marker;
    std::uint8_t reserved[16];
};

struct imu_controller_status_t {
    std::int32_t version;
    std::uint8_t controller_words[68];
    // Bytes 72..107 are the host's own figures, filled from its node list.
    std::uint32_t num_node;
    std::uint32_t num_node_chain[2];
    std::uint32_t frame_bytes;
    std::uint32_t chain_bytes[2];
    float output_mbps;
    float chain_mbps[2];
    std::int32_t tail_marker;
    std::uint8_t reserved[16];
};

// The header record at the start of a take's frame stream.
struct imu_measurement_stream_t {
    std::uint8_t magic[8];
    std::uint32_t version;
    std::uint8_t reserved0[76];
    std::uint32_t tail_marker;
    std::uint8_t reserved1[36];
};

static_assert(sizeof(imu_settings_t) == 256);
static_assert(offsetof(imu_settings_t, calibrate) == 28);
static_assert(offsetof(imu_settings_t, h) == 100);
static_assert(offsetof(imu_settings_t, rate_accelerometer) == 116);
static_assert(offsetof(imu_settings_t, channel_flags) == 140);
static_assert(offsetof(imu_settings_t, hardware_version) == 156);
static_assert(offsetof(imu_settings_t, filter_stride) == 164);
static_assert(offsetof(imu_settings_t, tail_marker) == 180);

static_assert(sizeof(imu_eeprom_t) == 512);
static_assert(offsetof(imu_eeprom_t, device_flags) == 12);
static_assert(offsetof(imu_eeprom_t, calibrate_accelerometer) == 32);
static_assert(offsetof(imu_eeprom_t, calibrate_magnetometer) == 128);
static_assert(offsetof(imu_eeprom_t, calibrate_gyroscope) == 152);
static_assert(offsetof(imu_eeprom_t, range_accelerometer) == 248);
static_assert(offsetof(imu_eeprom_t, range_magnetometer) == 264);
static_assert(offsetof(imu_eeprom_t, range_gyroscope) == 268);
static_assert(offsetof(imu_eeprom_t, rate_accelerometer) == 280);
static_assert(offsetof(imu_eeprom_t, reserved_table0) == 296);
static_assert(offsetof(imu_eeprom_t, rate_gyroscope) == 304);
static_assert(offsetof(imu_eeprom_t, bandwidth_accelerometer) == 320);
static_assert(offsetof(imu_eeprom_t, reserved_table1) == 336);
static_assert(offsetof(imu_eeprom_t, bandwidth_gyroscope) == 352);
static_assert(offsetof(imu_eeprom_t, reserved_table2) == 368);
static_assert(offsetof(imu_eeprom_t, tail_marker) == 388);
static_assert(offsetof(imu_eeprom_t, checksum) == 508);

static_assert(sizeof(imu_controller_eeprom_t) == 256);
static_assert(offsetof(imu_controller_eeprom_t, uuid) == 44);
static_assert(offsetof(imu_controller_eeprom_t, baud_rate) == 88);
static_assert(offsetof(imu_controller_eeprom_t, entry_table) == 96);
static_assert(offsetof(imu_controller_eeprom_t, barometer_coefficients) == 138);
static_assert(offsetof(imu_controller_eeprom_t, transfer_unit) == 152);
static_assert(offsetof(imu_controller_eeprom_t, tail_marker) == 156);
static_assert(offsetof(imu_controller_eeprom_t, checksum) == 252);

static_assert(sizeof(imu_controller_timestep_t) == 32);
static_assert(offsetof(imu_controller_timestep_t, stride_barometric_p) == 8);
static_assert(offsetof(imu_controller_timestep_t, tail_marker) == 12);

static_assert(sizeof(imu_controller_status_t) == 128);
static_assert(offsetof(imu_controller_status_t, num_node) == 72);
static_assert(offsetof(imu_controller_status_t, frame_bytes) == 84);
static_assert(offsetof(imu_controller_status_t, output_mbps) == 96);
static_assert(offsetof(imu_controller_status_t, tail_marker) == 108);

static_assert(sizeof(imu_measurement_stream_t) == 128);
static_assert(offsetof(imu_measurement_stream_t, version) == 8);
static_assert(offsetof(imu_measurement_stream_t, tail_marker) == 88);

// Initialisers: the whole record is written.
void imu_settings_init(imu_settings_t* settings);
void imu_eeprom_init(imu_eeprom_t* eeprom);
void imu_controller_eeprom_init(imu_controller_eeprom_t* eeprom);
void imu_controller_timestep_init(imu_controller_timestep_t* timestep);
void imu_controller_status_init(imu_controller_status_t* status);
void imu_measurement_stream_init(imu_measurement_stream_t* stream);

// The controller timestep for a period in seconds (clamped to 1 ms..65.535 ms).
void imu_controller_timestep_init_h(imu_controller_timestep_t* timestep, float h);

// Defaults of a hardware version: h, ranges, channel_flags (only when 0), gain, bias tracking.
void imu_settings_init_version(imu_settings_t* settings, int hardware_version);

// Range, rate and bandwidth tables of a hardware version; other bytes are kept.
void imu_eeprom_init_version(imu_eeprom_t* eeprom, int hardware_version);

// Copies h, the rate and bandwidth words and the stride fields.
void imu_settings_copy_timing(imu_settings_t* dst, const imu_settings_t* src);

// Fits the node's sample period, strides and output rates to the controller period.
void imu_settings_copy_timestep(imu_settings_t* settings,
                                const imu_controller_timestep_t* timestep);

// Takes the EEPROM calibration blocks that match the selected ranges.
void imu_settings_copy_calibrate(imu_settings_t* settings, const imu_eeprom_t* eeprom);

// device_flags, version defaults and calibration from a node's EEPROM image.
void imu_settings_copy_eeprom(imu_settings_t* settings, const imu_eeprom_t* eeprom);

// Channel values per sample, raw 16-bit values per sample, and the node's frame block bytes.
int imu_settings_num_channel(const imu_settings_t* settings);
int imu_settings_num_raw(const imu_settings_t* settings);
int imu_settings_num_bytes(const imu_settings_t* settings);
