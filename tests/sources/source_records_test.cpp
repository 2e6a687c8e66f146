/*
 * Checks the conversions that turn a configuration node into the records a device takes: the
 * filter flags, the settings, and the calibration blocks of a node's memory. Each target is first
 * filled with values the conversion cannot produce, so the tests see what was written and also
 * what was left alone. The calibration numbers of the shared test node all differ, which makes a
 * block copied from the wrong place fail.
 */
#include "devices/records/imu_types.hpp"
#include "shared_data/plugin/source_base.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace {

using QTX::veltra::configuration_node;
using QTX::veltra::source::base;

configuration_node numbered_node() {
    configuration_node node("n", "Node", "file://t");
    for (std::size_t i = 0; i < node.calibrate.size(); ++i) {
        // The values run 0.5, 1.5, 2.5 and so on. They differ from each other and are exact as
        // floats, so the block comparison further down can use plain equality.
        node.calibrate[i] = 0.5 + static_cast<double>(i);
    }
    node.time_step = 0.02;
    node.gain = 0.25;
    node.track_gyroscope_bias = 0.75;
    return node;
}

TEST(SourceRecords, FilterFlagsFollowTheNodeAndTheChannelFlags) {
    struct flag_case {
        bool accel;
        double pipeline_select;
        std::int32_t channel_flags;
        std::int32_t filter_flags;
    };
    // The bit 0x80 is set in every row. The low digit follows pipeline_select: 0 gives F, 1 gives
    // 9, 3 gives B and -1 gives 8, while an accelerometer-only node gets 9 whatever it selects.
    // The channels gdq, la and em add 0x10, 0x20 and 0x40, and gq adds nothing, so all four with
    // -1 give 0xF8.
    const flag_case cases[] = {
        {false, 0, 0, 0x8F},
        {false, -1, 0, 0x88},
        {false, 3, 0, 0x8B},
        {false, 1, 0, 0x89},
        {true, 3, 0, 0x89},
        {true, -1, 0, 0x89},
        {false, 0, imu_channel_gdq, 0x9F},
        {false, 0, imu_channel_la, 0xAF},
        {false, 0, imu_channel_em, 0xCF},
        {false, -1, imu_channel_gdq | imu_channel_la | imu_channel_em | imu_channel_gq, 0xF8},
        {true, 0, 0x3F, 0xF9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.accel << " " << c.pipeline_select << " " << c.channel_flags);
        configuration_node node = numbered_node();
        node.accel = c.accel;
        node.pipeline_select = c.pipeline_select;
        imu_settings_t settings;
        // The record is initialized before the fields of the case are set, as it would otherwise
        // hold indeterminate values.
        imu_settings_init(&settings);
        settings.channel_flags = c.channel_flags;
        settings.filter_flags = 0x7FFF; // nothing of what was there survives
        base::update_node_to_settings(node, settings);
        EXPECT_EQ(settings.filter_flags, c.filter_flags);
        EXPECT_FLOAT_EQ(settings.gain, 0.25f);
        EXPECT_FLOAT_EQ(settings.track_gyroscope_bias, 0.75f);
    }
}

TEST(SourceRecords, NodeToSettingsByReferenceSize) {
    struct reference_case {
        std::vector<double> geomagnetic;
        std::array<float, 3> magnetic;
        std::array<float, 3> gravity;
    };
    const std::array<float, 3> untouched{9, 9, 9};
    // Six numbers give the magnetic and then the gravity reference. Three give the magnetic one,
    // with gravity set to {0, 1, 0}. Other sizes, such as 2 or 4, write neither, not even in part.
    const reference_case cases[] = {
        {{1, 2, 3, 4, 5, 6}, {1, 2, 3}, {4, 5, 6}},
        {{1, 2, 3}, {1, 2, 3}, {0, 1, 0}},
        {{}, untouched, untouched},
        {{1, 2}, untouched, untouched},
        {{1, 2, 3, 4}, untouched, untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.geomagnetic.size());
        configuration_node node = numbered_node();
        node.geomagnetic = c.geomagnetic;
        imu_settings_t settings;
        imu_settings_init(&settings);
        // The nines go in after the initialization, so a reference that still reads 9 was not
        // written by the conversion.
        std::fill(std::begin(settings.magnetic), std::end(settings.magnetic), 9.0f);
        std::fill(std::begin(settings.gravity), std::end(settings.gravity), 9.0f);
        base::copy_node_to_settings(node, settings);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ(settings.magnetic[i], c.magnetic[i]);
            EXPECT_FLOAT_EQ(settings.gravity[i], c.gravity[i]);
        }
        // Calibration, period and the streaming fields are written whatever the reference.
        for (std::size_t i = 0; i < node.calibrate.size(); ++i) {
            EXPECT_FLOAT_EQ(settings.calibrate[i], static_cast<float>(node.calibrate[i]));
        }
        EXPECT_FLOAT_EQ(settings.h, 0.02f);
        EXPECT_EQ(settings.filter_flags, 0x8F);
        EXPECT_FLOAT_EQ(settings.gain, 0.25f);
    }
}

// A node memory record of the newest hardware with its calibration blocks marked -1.
imu_eeprom_t marked_record() {
    imu_eeprom_t record;
    imu_eeprom_init(&record);
    // The version's values are put on top of the plain initialization, so the order of these two
    // calls matters.
    imu_eeprom_init_version(&record, imu_hardware_version_max);
    // The test node has no negative calibration value, so -1 cannot be mistaken for a copied one.
    auto mark = [](float* block) { std::fill(block, block + imu_calibrate_block, -1.0f); };
    for (auto& block : record.calibrate_accelerometer) {
        mark(block);
    }
    mark(record.calibrate_magnetometer);
    for (auto& block : record.calibrate_gyroscope) {
        mark(block);
    }
    return record;
}

// Tells whether the block holds the node's calibration from index first on: 0 for the
// accelerometer, 6 for the magnetometer and 12 for the gyroscope.
bool block_is(const float* block, const configuration_node& node, std::size_t first) {
    for (std::size_t i = 0; i < imu_calibrate_block; ++i) {
        if (block[i] != static_cast<float>(node.calibrate[first + i])) {
            return false;
        }
    }
    return true;
}

// True only if the whole block is untouched. A block written in part fails this check and block_is
// as well, so it cannot pass for either state.
bool block_marked(const float* block) {
    return std::all_of(block, block + imu_calibrate_block, [](float v) { return v == -1.0f; });
}

TEST(SourceRecords, NodeToEepromFillsTheBlocksOfMatchingRanges) {
    const configuration_node node = numbered_node();
    imu_eeprom_t record = marked_record();
    record.range_accelerometer[0] = 2;
    record.range_accelerometer[1] = 4;
    record.range_accelerometer[2] = 2; // a second entry of the same range
    record.range_accelerometer[3] = 16;
    // Taken once the ranges are set and before anything is copied, so it can serve both as the
    // reference and as a fresh start for the unmatched case.
    const imu_eeprom_t before = record;

    configuration_node g2 = node;
    g2.gselect = 2;
    base::copy_node_to_eeprom(g2, record);
    EXPECT_TRUE(block_is(record.calibrate_accelerometer[0], node, 0));
    EXPECT_TRUE(block_marked(record.calibrate_accelerometer[1]));
    EXPECT_TRUE(block_is(record.calibrate_accelerometer[2], node, 0));
    EXPECT_TRUE(block_marked(record.calibrate_accelerometer[3]));
    // The hardware version's own magnetometer and gyroscope ranges are in its tables.
    EXPECT_TRUE(block_is(record.calibrate_magnetometer, node, 6));
    imu_settings_t selected;
    imu_settings_init(&selected);
    // The gyroscope range is not set by the node here. The settings derived from the same record
    // tell which range is selected, and only blocks of that range may be filled.
    imu_settings_copy_eeprom(&selected, &before);
    for (std::size_t i = 0; i < 3; ++i) {
        const bool selected_range = record.range_gyroscope[i] == selected.range_gyroscope;
        EXPECT_EQ(block_is(record.calibrate_gyroscope[i], node, 12), selected_range) << i;
        EXPECT_EQ(block_marked(record.calibrate_gyroscope[i]), !selected_range) << i;
    }
    // The copy does not renew the checksum, so a record changed this way needs a new one before it
    // can be read back as valid.
    EXPECT_EQ(record.checksum, before.checksum);

    imu_eeprom_t unmatched = before;
    configuration_node g8 = node;
    // No entry has the range 8, as the list is 2, 4, 2, 16. The nearest range is not used in its
    // place, so every accelerometer block keeps its marks.
    g8.gselect = 8;
    base::copy_node_to_eeprom(g8, unmatched);
    for (const auto& block : unmatched.calibrate_accelerometer) {
        EXPECT_TRUE(block_marked(block));
    }
}

} // namespace
