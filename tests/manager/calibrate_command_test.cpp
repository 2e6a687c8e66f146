/*
 * Writes a take whose raw counts lie on ellipsoids with known centres and axes, lets a script
 * command calibrate from it, and checks that the fitted numbers lead back to them. SetUp writes
 * the take, then loads it; calibration() reads the 18 numbers from the core's configuration after
 * each command. They hold an offset and a scale by turns for three axes: accelerometer from index
 * 0, magnetometer from 6, gyroscope from 12.
 */
#include "take_session.hpp"
#include "tools/fixture_take.hpp"

#include <cmath>
#include <gmock/gmock.h>

namespace {

using config_test::kInfo;
using line = config_test::log_capture::line;
using manager_test::take_session;
using ::testing::Contains;
namespace fs = std::filesystem;

constexpr std::size_t kFrames = 300;
// The first half of the frames is at rest and the second half moves, which makes the mean over all
// frames a plain average of the two.
constexpr std::size_t kResting = 150;
constexpr double kPi = 3.141592653589793;
// A sensor of hardware version 13: 16-bit accelerometer counts, 12-bit magnetometer counts.
constexpr double kAccelerometerUnit = 32767.5;
// Half the span of the counts: 4095 / 2 for 12 bits, as 65535 / 2 gives 32767.5 for 16 bits.
constexpr double kMagnetometerUnit = 2047.5;
constexpr double kGyroscopeUnit = 3.0518043793392844e-05;
constexpr double kGyroscopeScale = 3996.036585365854;
// Centre and half axes of the ellipsoids the raw counts lie on.
constexpr double kAccelerometerCentre[3] = {100, -200, 50};
constexpr double kAccelerometerAxis[3] = {16000, 16500, 15800};
constexpr double kMagnetometerCentre[3] = {300, -150, 80};
constexpr double kMagnetometerAxis[3] = {1500, 1600, 1400};
// The node's field: 0.01 of it is (200, -50, 400), of length 450.
constexpr double kFieldLength = 450;
// Gyroscope counts at rest, then once the sensor moves.
constexpr double kResting_counts[3] = {10, -20, 30};
constexpr double kMoving_counts[3] = {1000, 1000, 1000};

// Direction k of kFrames spread over the sphere.
QTX::math::vector<double> direction(std::size_t k) {
    // Even steps in height give even areas on a sphere. The added half keeps clear of the poles: y
    // runs from 0.9967 at k = 0 to -0.9967 at k = 299.
    const double y = 1 - 2 * (static_cast<double>(k) + 0.5) / kFrames;
    // The radius of the circle at height y, so that the vector has length 1.
    const double r = std::sqrt(1 - y * y);
    // The golden angle, about 137.5 degrees, keeps neighbouring points from lining up.
    const double turn = kPi * (3 - std::sqrt(5.0)) * static_cast<double>(k);
    return {r * std::cos(turn), y, r * std::sin(turn)};
}

// A take of one node "Hips" that recorded only raw counts, with its configuration.
bool write_calibration_take(const fs::path& folder) {
    QTX::veltra::configuration c;
    QTX::veltra::configuration_node_value value;
    if (!c.insert("Hips", value, "")) {
        return false;
    }
    QTX::veltra::configuration_node node("Hips", "Hips", "serial://0/1");
    node.node_version = 13;
    node.gselect = 2;
    // Scaled by 0.01, the squares of the first three add up to 40000 + 2500 + 160000 = 202500,
    // whose root is the 450 of kFieldLength.
    node.geomagnetic = {20000, -5000, 40000, 0, 1, 0};
    node.reset_calibration();
    value.set(node);

    QTX::veltra::take::info record;
    record.working = folder;
    record.stream_path = QTX::veltra::take::Default::StreamFileName;
    record.configuration_path = "configuration.vNode";
    record.info_path = "take.vTake";
    record.name = "calibration";
    record.time_step = 0.01;
    record.num_node = 1;
    record.num_frame = kFrames;
    record.channel_mask = 0x7000;
    record.flags = QTX::veltra::take::info::FlagCompressed;
    // The key 1 and the mask 0x7000 return in every sample below, which ties the samples to this
    // item.
    record.items.push_back({1, "Hips", "Hips", "serial://0/1", 0x7000, ""});
    auto writer = QTX::veltra::take::manager::make_writer(record);
    if (!writer || !writer->open()) {
        return false;
    }
    for (std::size_t k = 0; k < kFrames; ++k) {
        fixture_take::node_t sample;
        sample.key = 1;
        sample.active = true;
        sample.flags = 0x7000;
        const auto a = direction(k);
        // As 7 and 300 share no factor, the magnetometer also visits each direction once, but in
        // another order: frame 1 takes direction 7 and frame 43 takes direction 1.
        const auto m = direction((k * 7) % kFrames);
        const double* g = k < kResting ? kResting_counts : kMoving_counts;
        const double av[3] = {a.x, a.y, a.z};
        const double mv[3] = {m.x, m.y, m.z};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            // Values 38 to 40 are the accelerometer, 41 to 43 the magnetometer and 44 to 46 the
            // gyroscope. Rounding to whole counts means the fit can only come near the true
            // ellipsoid.
            sample.values[38 + axis] =
                std::round(kAccelerometerCentre[axis] + kAccelerometerAxis[axis] * av[axis]);
            sample.values[41 + axis] =
                std::round(kMagnetometerCentre[axis] + kMagnetometerAxis[axis] * mv[axis]);
            sample.values[44 + axis] = g[axis];
        }
        if (!writer->write_frame({{1, sample}})) {
            return false;
        }
    }
    // The writer is closed before the record and the configuration are saved, and a failure at one
    // step skips the rest.
    return writer->close() && record.save() && c.write(folder / record.configuration_path, false);
}

class calibrate_command : public take_session {
protected:
    void SetUp() override {
        take_session::SetUp();
        open_user_database();
        ASSERT_TRUE(write_calibration_take(data / "takes" / "calibration"));
        ASSERT_TRUE(core->command_load_take("takes/calibration/take.vTake"));
        // Drops what loading has logged, so that a test sees only the lines of its own commands.
        capture->take();
    }
    std::array<double, 18> calibration() {
        QTX::veltra::configuration_node_value value;
        // EXPECT is used because ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(core->get_configuration()->get_node("Hips", value));
        return value.get().calibrate;
    }
};

TEST_F(calibrate_command, fits_the_sensors_of_a_take_to_their_known_ellipsoids) {
    ASSERT_EQ(run("return manager:calibrate_from_take('Hips', true, false)").text, "true\n");
    const auto c = calibration();
    for (std::size_t axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        // The offset is the centre in units of the sensor: 100 / 32767.5 is about 0.00305.
        EXPECT_NEAR(c[2 * axis], kAccelerometerCentre[axis] / kAccelerometerUnit, 2e-4);
        // The scale should be unit / half axis, 32767.5 / 16000 or about 2.048 for the first axis.
        // Multiplying it back to 1 makes the tolerance a relative one.
        EXPECT_NEAR(c[2 * axis + 1] * kAccelerometerAxis[axis] / kAccelerometerUnit, 1, 1e-3);
        EXPECT_NEAR(c[6 + 2 * axis], kMagnetometerCentre[axis] / kMagnetometerUnit, 2e-3);
        // Here the scale also brings in the field's length: 100 * 2047.5 * 450 / 1500 = 61425 for
        // the first axis.
        EXPECT_NEAR(c[7 + 2 * axis] * kMagnetometerAxis[axis] /
                        (100 * kMagnetometerUnit * kFieldLength),
                    1, 1e-3);
        // The mean of the resting samples only.
        EXPECT_DOUBLE_EQ(c[12 + 2 * axis], kResting_counts[axis] * kGyroscopeUnit);
        EXPECT_DOUBLE_EQ(c[13 + 2 * axis], kGyroscopeScale);
    }

    // The gyroscope alone takes every sample and leaves the other sensors as they were.
    ASSERT_EQ(run("return manager:calibrate_from_take('Hips', false, true)").text, "true\n");
    const auto g = calibration();
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // 150 frames of each kind count alike, so the first axis gives (10 + 1000) / 2 = 505.
        const double mean = (kResting_counts[axis] + kMoving_counts[axis]) / 2;
        EXPECT_DOUBLE_EQ(g[12 + 2 * axis], mean * kGyroscopeUnit);
    }
    // Compared exactly: the twelve numbers of the other two sensors must be untouched, not merely
    // close.
    EXPECT_TRUE(std::equal(g.begin(), g.begin() + 12, c.begin()));
}

TEST_F(calibrate_command, takes_local_gravity_only_when_it_is_a_positive_number) {
    struct gravity_case {
        const char* setting;
        double g;
    };
    // The valid setting comes first, so each refused one must also undo its effect. A g of 1
    // stands for a refused setting.
    for (const gravity_case& gc : {gravity_case{"9.81", 9.81},
                                   {"nan", 1},
                                   {"inf", 1},
                                   {"-1", 1},
                                   {"0", 1},
                                   {"heavy", 1},
                                   {"", 1}}) {
        SCOPED_TRACE(gc.setting);
        ASSERT_TRUE(core->get_shared_data()->write_system_nvp("local_gravity", gc.setting));
        ASSERT_EQ(run("return manager:calibrate_from_take('Hips', true, false)").text, "true\n");
        const auto lines = capture->take();
        const line gravity{kInfo, "using local gravity from user database, 9.81g"};
        // The line is expected once for 9.81 and not at all for a refused setting, which the
        // command passes over without failing.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), gravity), gc.g == 1 ? 0 : 1);
        const auto c = calibration();
        for (std::size_t axis = 0; axis < 3; ++axis) {
            // Gravity multiplies the scale: with 9.81 the first axis gives 32767.5 * 9.81 / 16000,
            // about 20.09, against 2.048 when the setting is refused.
            EXPECT_NEAR(c[2 * axis + 1] * kAccelerometerAxis[axis] / (kAccelerometerUnit * gc.g), 1,
                        1e-3);
            EXPECT_TRUE(std::isfinite(c[2 * axis]));
        }
    }
}

} // namespace
