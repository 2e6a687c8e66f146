/*
 * Pins down the byte layout, the default values and the CRC-32 checksum of the IMU records. The
 * tests prepare a record, call one of the free functions on it and compare the outcome with
 * literal bytes or numbers, so a moved field shows up at a known offset. Settings take their
 * ranges from a hardware version and then their calibration from an EEPROM record, which is looked
 * up by those ranges. Literals are little-endian.
 */
#include "devices/records/imu_types.hpp"

#include <bit>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Every two digits become one byte in the order written, so "40420f00" gives 40 42 0f 00, the
// little-endian form of 1000000. A last unpaired digit is dropped.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Checks a whole record image: the listed spans hold the given hex bytes, every other byte is 0.
template <typename Record>
void expect_image(const Record& record, const std::map<std::size_t, std::string>& spans) {
    std::vector<std::uint8_t> expected(sizeof(Record), 0);
    for (const auto& [offset, hex] : spans) {
        const auto bytes = from_hex(hex);
        // A fatal assertion returns from this helper alone, so the calling test goes on with its
        // next record. It must come before the copy, which could otherwise write past the end.
        ASSERT_LE(offset + bytes.size(), expected.size());
        std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<long>(offset));
    }
    std::vector<std::uint8_t> actual(sizeof(Record));
    std::memcpy(actual.data(), &record, sizeof(Record));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "byte " << i;
    }
}

// With 0xA5 everywhere, a byte the initialiser forgets differs from the expected image, whether it
// should be 0 or a listed value. Record has to be trivially copyable for the memset.
template <typename Record> Record garbage() {
    Record r;
    std::memset(&r, 0xA5, sizeof(r));
    return r;
}

TEST(ImuRecords, InitialisersWriteTheWholeImage) {
    auto settings = garbage<imu_settings_t>();
    imu_settings_init(&settings);
    expect_image(settings, {{0, "01000000"}, {180, "78000000"}});

    auto eeprom = garbage<imu_eeprom_t>();
    imu_eeprom_init(&eeprom);
    expect_image(eeprom, {{0, "02000000"}, {388, "78000000"}});

    auto controller = garbage<imu_controller_eeprom_t>();
    imu_controller_eeprom_init(&controller);
    expect_image(controller, {{0, "02000000"},
                              {88, "40420f00"},
                              {96, "01ffffcc03ffffcc0319c4ff0119d2ff03d8be2d01d8be2d"
                                   "01000aff03000aff010028ff"},
                              {152, "3e000000"},
                              {156, "78000000"}});

    auto timestep = garbage<imu_controller_timestep_t>();
    imu_controller_timestep_init(&timestep);
    expect_image(timestep, {{0, "01000000"}, {4, "0ad7233c"}, {8, "02000400"}, {12, "78000000"}});

    auto status = garbage<imu_controller_status_t>();
    imu_controller_status_init(&status);
    expect_image(status, {{0, "01000000"}, {108, "78000000"}});

    auto stream = garbage<imu_measurement_stream_t>();
    imu_measurement_stream_init(&stream);
    expect_image(stream, {{0, "787878ff697a3905"}, {8, "04000000"}, {88, "78000000"}});
}

// 0xCBF43926 is the well-known CRC-32 check value for these nine digits. The length 9 leaves out
// the terminating NUL, and a length of 0 gives 0.
TEST(ImuChecksum, IsTheStandardCrc32) {
    const char check[] = "123456789";
    EXPECT_EQ(QTX::usb::utility::crc32(check, 9), 0xCBF43926u);
    EXPECT_EQ(QTX::usb::utility::crc32(check, 0), 0u);
}

TEST(ImuChecksum, CoversEveryByteBeforeTheChecksumWord) {
    imu_eeprom_t eeprom;
    imu_eeprom_init(&eeprom);
    EXPECT_EQ(static_cast<std::uint32_t>(QTX::usb::utility::make_checksum(eeprom)), 0xCF0DD80Fu);
    imu_controller_eeprom_t controller;
    imu_controller_eeprom_init(&controller);
    EXPECT_EQ(static_cast<std::uint32_t>(QTX::usb::utility::make_checksum(controller)),
              0x5DE0417Du);

    // Storing the result and computing it again shows that the checksum word is not part of its
    // own input; otherwise a stored checksum could not be verified.
    eeprom.checksum = QTX::usb::utility::make_checksum(eeprom);
    EXPECT_EQ(QTX::usb::utility::make_checksum(eeprom), eeprom.checksum);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&eeprom);
    for (std::size_t i : {std::size_t{0}, std::size_t{300}, std::size_t{507}}) {
        // A CRC detects a single flipped bit, so an equal result would mean the byte was skipped.
        // The second XOR restores it.
        bytes[i] ^= 0x01;
        EXPECT_NE(QTX::usb::utility::make_checksum(eeprom), eeprom.checksum) << "byte " << i;
        bytes[i] ^= 0x01;
    }
}

struct version_case {
    int requested;
    int stored;
    std::uint32_t h_bits;
    float range_accelerometer;
    float range_magnetometer;
    float range_gyroscope;
    std::int32_t channel_flags;
};

// Requests 0, 17 and -3 lie outside 1 to 16 and are stored as 16, with that version's defaults. h
// is compared by its bits because 0.01 and 0.01001 are so close.
TEST(ImuSettings, DefaultsByHardwareVersion) {
    const std::uint32_t h = 0x3C23D70A;
    const std::uint32_t h_slow = 0x3C2400FC;
    const version_case cases[] = {
        {1, 1, h, 2, 100, 500, 16},         {9, 9, h, 2, 100, 500, 16},
        {10, 10, h, 2, 100, 2000, 16},      {11, 11, h_slow, 2, 100, 2000, 16},
        {12, 12, h_slow, 2, 100, 2000, 16}, {13, 13, h, 2, 400, 4000, 39},
        {14, 14, h, 2, 100, 4000, 39},      {15, 15, h, 2, 100, 4000, 39},
        {16, 16, h, 2, 100, 2000, 16},      {0, 16, h, 2, 100, 2000, 16},
        {17, 16, h, 2, 100, 2000, 16},      {-3, 16, h, 2, 100, 2000, 16},
    };
    for (const auto& c : cases) {
        imu_settings_t s;
        imu_settings_init(&s);
        s.filter_flags = 5;
        imu_settings_init_version(&s, c.requested);
        EXPECT_EQ(s.hardware_version, c.stored) << c.requested;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(s.h), c.h_bits) << c.requested;
        EXPECT_EQ(s.range_accelerometer, c.range_accelerometer) << c.requested;
        EXPECT_EQ(s.range_magnetometer, c.range_magnetometer) << c.requested;
        EXPECT_EQ(s.range_gyroscope, c.range_gyroscope) << c.requested;
        EXPECT_EQ(s.channel_flags, c.channel_flags) << c.requested;
        EXPECT_EQ(s.gain, 0.5f);
        EXPECT_EQ(s.track_gyroscope_bias, 1.0f);
        EXPECT_EQ(s.filter_flags, 5) << "untouched";
    }
}

// Initialisation leaves channel_flags at 0, which counts as not yet chosen. Version 13 would then
// put 39 there, but the non-zero 0x41 is kept.
TEST(ImuSettings, KeepsAChosenChannelSet) {
    imu_settings_t s;
    imu_settings_init(&s);
    s.channel_flags = 0x41;
    imu_settings_init_version(&s, 13);
    EXPECT_EQ(s.channel_flags, 0x41);
}

// The first 32 bytes from offset 248 are the range tables, ending at 280; the other 108 run up to
// the word at 388. For example, 00007a45 is 0x457A0000, or 4000.0.
TEST(ImuEeprom, TablesOfVersionFifteen) {
    imu_eeprom_t e;
    imu_eeprom_init(&e);
    imu_eeprom_init_version(&e, 15);
    // 2, 8 / 100 / 4000, 4000, then the rate, bandwidth and reserved tables up to offset 387.
    expect_image(e, {{0, "02000000"},
                     {4, "0f000000"},
                     {248, "000000400000004100000000000000000000c84200007a4500007a4500000000"
                           "0000c8420000c843000048440000c8440000000000001643000048430000c843"
                           "0000fa4300007a4400004842000048430000c843000048440000c84200004843"
                           "0000c843000016440000b8420000384300007a4300007a4331082c3ce71da73b"
                           "c3642a3bfaedeb3ae02d903a"},
                     {388, "78000000"}});
}

// The rate tables start at byte 280, so the 0x11 pattern marks the 108 bytes that version 12 must
// leave alone. Version 14 is then applied to the same record and overwrites part of them, but not
// reserved_table2.
TEST(ImuEeprom, OlderVersionsWriteOnlyTheRanges) {
    imu_eeprom_t e;
    imu_eeprom_init(&e);
    std::memset(e.rate_accelerometer, 0x11, 388 - 280);
    imu_eeprom_init_version(&e, 12);
    EXPECT_EQ(e.range_accelerometer[2], 8.0f);
    EXPECT_EQ(e.range_accelerometer[3], 0.0f);
    EXPECT_EQ(e.range_gyroscope[0], 2000.0f);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&e);
    for (std::size_t i = 280; i < 388; ++i) {
        ASSERT_EQ(bytes[i], 0x11) << "byte " << i;
    }

    imu_eeprom_init_version(&e, 14);
    EXPECT_EQ(e.reserved_table1[3], 8.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(e.reserved_table2[0]), 0x11111111u)
        << "version 14 leaves the last table alone";
}

// The range picks the row: 8 is entry 2 of the accelerometer table, so 12.0 is copied, and version
// 13's default of 4000 is gyroscope entry 1, giving 31.0. In calibrate the accelerometer has
// places 0 to 5, the magnetometer 6 to 11 and the gyroscope 12 to 17.
TEST(ImuSettings, CalibrationFollowsTheSelectedRanges) {
    imu_eeprom_t e;
    imu_eeprom_init(&e);
    imu_eeprom_init_version(&e, 13); // accelerometer 2,4,8,16; gyroscope 2000,4000
    for (int k = 0; k < 4; ++k) {
        e.calibrate_accelerometer[k][0] = 10.0f + static_cast<float>(k);
    }
    e.calibrate_magnetometer[1] = 20.0f;
    e.calibrate_gyroscope[0][5] = 30.0f;
    e.calibrate_gyroscope[1][5] = 31.0f;

    imu_settings_t s;
    imu_settings_init(&s);
    imu_settings_init_version(&s, 13);
    s.range_accelerometer = 8.0f;
    imu_settings_copy_calibrate(&s, &e);
    EXPECT_EQ(s.calibrate[0], 12.0f);
    EXPECT_EQ(s.calibrate[6 + 1], 20.0f);
    EXPECT_EQ(s.calibrate[12 + 5], 31.0f);

    // No matching range: the block stays as it was.
    s.range_gyroscope = 250.0f;
    s.calibrate[12 + 5] = 7.0f;
    imu_settings_copy_calibrate(&s, &e);
    EXPECT_EQ(s.calibrate[12 + 5], 7.0f);

    // An accelerometer-only node clears the other two blocks.
    e.device_flags = imu_device_accelerometer_only;
    imu_settings_copy_calibrate(&s, &e);
    for (int i = 6; i < 18; ++i) {
        EXPECT_EQ(s.calibrate[i], 0.0f) << i;
    }
}

TEST(ImuSettings, CopyEepromTakesFlagsVersionAndCalibration) {
    imu_eeprom_t e;
    imu_eeprom_init(&e);
    imu_eeprom_init_version(&e, 10);
    e.device_flags = imu_device_pressure;
    e.calibrate_accelerometer[0][1] = 1.5f;
    imu_settings_t s;
    imu_settings_init(&s);
    imu_settings_copy_eeprom(&s, &e);
    EXPECT_EQ(s.device_flags, imu_device_pressure);
    EXPECT_EQ(s.hardware_version, 10);
    EXPECT_EQ(s.range_gyroscope, 2000.0f);
    EXPECT_EQ(s.calibrate[1], 1.5f);
}

// The copied spans are 4 bytes from 100, 24 from 116 and 16 from 164. An initialised target holds
// no 0xA5, so that value elsewhere means too much was copied.
TEST(ImuSettings, CopyTimingTakesOnlyTheTimingWords) {
    imu_settings_t src = garbage<imu_settings_t>();
    imu_settings_t dst;
    imu_settings_init(&dst);
    imu_settings_copy_timing(&dst, &src);
    const auto* s = reinterpret_cast<const std::uint8_t*>(&src);
    const auto* d = reinterpret_cast<const std::uint8_t*>(&dst);
    for (std::size_t i = 0; i < sizeof(dst); ++i) {
        const bool copied = (i >= 100 && i < 104) || (i >= 116 && i < 140) || (i >= 164 && i < 180);
        if (copied) {
            EXPECT_EQ(d[i], s[i]) << i;
        } else {
            EXPECT_NE(d[i], 0xA5) << i;
        }
    }
}

struct count_case {
    std::int32_t channel_flags;
    std::int32_t device_flags;
    int channels;
    int raw;
    int bytes;
};

// A channel takes 2 bytes, or 4 as a float, a raw value takes 2 either way, and the extra part
// adds 12. The 0xFF row has them all: 23 * 4 + 9 * 2 + 12 = 122.
TEST(ImuSettings, BlockSizes) {
    const count_case cases[] = {
        {39, 0, 12, 0, 24},
        {39 | imu_channel_float, 0, 12, 0, 48},
        {0x18, imu_device_accelerometer_only, 3, 3, 12},
        {0x18 | imu_channel_extra, imu_device_accelerometer_only, 3, 3, 24},
        {0, imu_device_pressure, 2, 0, 4},
        {0x10, 0, 0, 9, 18},
        {0xFF, imu_device_pressure, 23, 9, 23 * 4 + 18 + 12},
        {0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        imu_settings_t s;
        imu_settings_init(&s);
        s.channel_flags = c.channel_flags;
        s.device_flags = c.device_flags;
        EXPECT_EQ(imu_settings_num_channel(&s), c.channels) << c.channel_flags;
        EXPECT_EQ(imu_settings_num_raw(&s), c.raw) << c.channel_flags;
        EXPECT_EQ(imu_settings_num_bytes(&s), c.bytes) << c.channel_flags;
    }
}

} // namespace
