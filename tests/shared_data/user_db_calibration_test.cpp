// Calibration records per node, accelerometer range and location.
#include "user_db_fixture.hpp"

#include <gtest/gtest.h>
#include <numeric>

namespace {

using namespace hub_test;
using QTX::veltra::configuration_node;

constexpr const char* kColumns =
    "ax_bias||','||ax_scale||','||ay_bias||','||ay_scale||','||az_bias||','||az_scale||','||"
    "mx_bias||','||mx_scale||','||my_bias||','||my_scale||','||mz_bias||','||mz_scale||','||"
    "gx_bias||','||gx_scale||','||gy_bias||','||gy_scale||','||gz_bias||','||gz_scale";

// The 18 values first, first + 1, ... as the table prints them.
std::string printed(double first) {
    std::string out;
    for (int i = 0; i < 18; ++i) {
        out += (i ? "," : "") + std::to_string(static_cast<int>(first) + i) + ".0";
    }
    return out;
}

configuration_node calibrated_node(double first, double gselect = 2) {
    configuration_node node("n", "", "serial://Bus/Node01");
    std::iota(node.calibrate.begin(), node.calibrate.end(), first);
    node.gselect = gselect;
    return node;
}

class Calibrations : public OpenUserDatabase {
protected:
    void SetUp() override {
        OpenUserDatabase::SetUp();
        ASSERT_TRUE(hub->write_system_value<int>("use_calibration_db", 1));
    }

    std::vector<std::string> table() {
        return rows(std::string("SELECT location_key||':'||") + kColumns +
                    " FROM calibrate ORDER BY key;");
    }
    void add_location(int key, int active) {
        exec("INSERT INTO location (key,name,latitude,longitude,active) VALUES (" +
             std::to_string(key) + ",'place" + std::to_string(key) + "',0,0," +
             std::to_string(active) + ");");
    }
};

TEST_F(Calibrations, StayOffUnlessTheSettingIsAboveZero) {
    for (const char* value : {"0", "-1", "yes", ""}) {
        ASSERT_TRUE(hub->write_system_nvp("use_calibration_db", value));
        auto node = calibrated_node(1);
        EXPECT_FALSE(hub->register_node_calibration(node, false, false)) << value;
        EXPECT_FALSE(hub->read_node_calibration(node)) << value;
    }
    EXPECT_EQ(one("SELECT count(*) FROM calibrate;"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM node;"), "0");
}

TEST_F(Calibrations, AStoreWithNoLocationsKeptReplacesItsOneRow) {
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(1), false, false));
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(101), false, false));
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(201), false, false));
    EXPECT_EQ(table(), std::vector<std::string>{"0:" + printed(201)});
    EXPECT_EQ(one("SELECT count(*) FROM node;"), "1");
}

TEST_F(Calibrations, AGyroscopeOnlyStoreChangesTheSixGyroscopeColumns) {
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(1), false, false));
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(101), false, true));
    EXPECT_EQ(table(),
              std::vector<std::string>{"0:1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0,"
                                       "113.0,114.0,115.0,116.0,117.0,118.0"});
}

TEST_F(Calibrations, AtTheLocationMeansEveryActiveLocation) {
    // No active location: nothing to store it under.
    add_location(1, 0);
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(1), true, false));
    EXPECT_TRUE(table().empty());

    add_location(2, 1);
    add_location(3, 1);
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(1), true, false));
    EXPECT_EQ(table(), (std::vector<std::string>{"2:" + printed(1), "3:" + printed(1)}));
    // A range the table does not list: nothing is stored.
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(1, 3), false, false));
    EXPECT_EQ(table().size(), 2u);
}

TEST_F(Calibrations, ReadingPrefersTheActiveLocationAndStoringUpdatesWhatWasRead) {
    add_location(4, 1);
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(1), false, false));
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(101), true, false));
    ASSERT_EQ(table(), (std::vector<std::string>{"0:" + printed(1), "4:" + printed(101)}));

    auto node = calibrated_node(0);
    ASSERT_TRUE(hub->read_node_calibration(node));
    EXPECT_EQ(node.calibrate, calibrated_node(101).calibrate);

    // The reader's save-back lands in the row the reader got its values from.
    ASSERT_TRUE(hub->register_node_calibration(calibrated_node(301), false, true));
    EXPECT_EQ(table()[0], "0:" + printed(1));

    exec("UPDATE location SET active=0;");
    ASSERT_TRUE(hub->read_node_calibration(node));
    EXPECT_EQ(node.calibrate, calibrated_node(1).calibrate);

    // Another range, or a node without a record: nothing found, the node unchanged.
    auto other = calibrated_node(7, 16);
    EXPECT_FALSE(hub->read_node_calibration(other));
    EXPECT_EQ(other.calibrate, calibrated_node(7).calibrate);
    auto stranger = calibrated_node(7);
    stranger.source = "serial://Bus/Node02";
    EXPECT_FALSE(hub->read_node_calibration(stranger));
    EXPECT_EQ(one("SELECT count(*) FROM node;"), "1");
}

} // namespace
