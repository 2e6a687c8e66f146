/*
 * Drives the orientation filter one sample at a time through impl_update and checks its return
 * code, its output and sometimes its state. A sample is nine values: accelerometer, magnetometer,
 * then gyroscope. The flags stored by imu_state_copy_settings choose the sensors and the output
 * layout, and the state carries warm-up, bias statistics and attitude from call to call, so the
 * order of samples matters. The result is 1 while a mode reports its warm-up and 0 otherwise, with
 * separate codes for refusals. With flag 0x100 the output array is also an input that holds the
 * starting orientation.
 */
#include "devices/fusion/imu_impl_fixture.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using namespace imu_fixture;

namespace {

// Runs n samples of a constant input; returns the results in order and leaves the last output.
std::vector<int> run(imu_state_t* state, const std::array<double, 9>& input, int n,
                     double* output) {
    std::vector<int> results;
    for (int i = 0; i < n; ++i) {
        // A fresh copy for each sample, because impl_update may write the bias-corrected gyroscope
        // back into its input. Reusing the array would correct the same reading again and again.
        auto in = input;
        results.push_back(impl_update(state, in.data(), output));
    }
    return results;
}

// A still gyroscope reading a constant offset (degrees per second) with a little noise.
struct noisy_gyroscope {
    triple offset;
    // Fixed seed, so the noise repeats from run to run.
    std::uint32_t seed = 12345;
    triple next() {
        triple gyro = offset;
        for (double& g : gyro) {
            // Unsigned arithmetic wraps, which the generator relies on. It advances once per axis,
            // so the three axes get different noise.
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits scaled to 0..1 and centred give noise from -0.025 up to 0.025
            // degrees per second.
            g += 0.05 * (static_cast<double>(seed >> 8) / double(1u << 24) - 0.5);
        }
        return gyro;
    }
};

int count_of(const std::vector<int>& results, int value) {
    int n = 0;
    for (int r : results) {
        n += r == value ? 1 : 0;
    }
    return n;
}

} // namespace

TEST(ImuFilterSettings, DerivedFlagsWarmupAndDecimation) {
    struct row {
        int filter_flags;
        int channel_flags;
        int device_flags;
        float h;
        int filter_stride;
        int flags;
        std::uint32_t warmup;
        std::uint32_t decimation;
        int stride;
    };
    // Filter flags of 0 are derived from the channel and device flags: channel 0x6 gives 0xF7, and
    // device flag 0x2 then takes away 0x6, leaving 0xF1. Nonzero filter flags are kept as they
    // are. The warm-up is about one second of samples but at least 100, so h = 0.005 gives 200 and
    // h = 1/60 still gives 100. Decimation is the warm-up divided by 100, and a stride of 500 is
    // cut to a warm-up of 200.
    const row rows[] = {
        {0, 0x6, 0x0, 0.01f, 0, 0xF7, 100, 1, 0},
        {0, 0x6, 0x2, 0.01f, 0, 0xF1, 100, 1, 0},
        {0, 0x0, 0x0, 0.01f, 0, 0xC7, 100, 1, 0},
        {0, 0x4, 0x1, 0.01f, 0, 0xE7, 100, 1, 0},
        {0x2F, 0x6, 0x2, 0.01f, 4, 0x2F, 100, 1, 4},
        {0x7, 0x0, 0x0, 0.005f, 0, 0x7, 200, 2, 0},
        {0x7, 0x0, 0x0, 0.0f, 0, 0x7, 100, 1, 0},
        {0x7, 0x0, 0x0, 1.0f / 60.0f, 0, 0x7, 100, 1, 0},
        {0x7, 0x0, 0x0, 0.001f, 0, 0x7, 1000, 10, 0},
        {0xF, 0x0, 0x0, 0.005f, 500, 0xF, 200, 2, 200},
        {0xF, 0x0, 0x0, 0.01f, 100, 0xF, 100, 1, 100},
    };
    for (const row& r : rows) {
        imu_settings_t s = make_settings(r.filter_flags, r.h);
        s.channel_flags = r.channel_flags;
        s.device_flags = r.device_flags;
        s.filter_stride = r.filter_stride;
        imu_state_t state;
        imu_state_copy_settings(&state, &s);
        SCOPED_TRACE(testing::Message() << "filter_flags " << r.filter_flags << " h " << r.h);
        EXPECT_EQ(state.flags, r.flags);
        EXPECT_EQ(state.warmup, r.warmup);
        EXPECT_EQ(state.decimation, r.decimation);
        EXPECT_EQ(state.stride, r.stride);
        // The step is the float widened to double, which is not the same number as the double
        // literal 0.01.
        EXPECT_EQ(state.dt, static_cast<double>(r.h));
    }
}

TEST(ImuFilterSettings, CopiesReferencesRangeAndLiveSettings) {
    imu_settings_t s = make_settings(0x7);
    s.range_gyroscope = 2000.0f;
    s.gain = 0.25f;
    s.track_gyroscope_bias = 2.0f;
    imu_state_t state;
    imu_state_copy_settings(&state, &s);
    // The range is configured in degrees per second and stored in radians per second.
    EXPECT_DOUBLE_EQ(state.gyro_range, 2000.0 * kDegToRad);
    EXPECT_EQ(state.gain, 0.25);
    EXPECT_EQ(state.bias_threshold, 2.0);
    // The gravity reference lies along y, so its length is that one component.
    EXPECT_DOUBLE_EQ(state.acc_scale, 1.0 / static_cast<double>(kGravity[1]));
    const double field = std::sqrt(double(kField[0]) * kField[0] + double(kField[1]) * kField[1] +
                                   double(kField[2]) * kField[2]);
    EXPECT_NEAR(state.mag_scale, 1.0 / field, 1e-15);
    // The magnetic reference keeps its unit horizontal direction.
    const double horizontal = std::hypot(double(kField[0]), double(kField[2]));
    // The vertical y part is dropped and the rest divided by its own length, which leaves a unit
    // vector in the x-z plane.
    EXPECT_NEAR(state.m_ref[1], kField[0] / horizontal, 1e-15);
    EXPECT_EQ(state.m_ref[2], 0.0);
    EXPECT_NEAR(state.m_ref[3], kField[2] / horizontal, 1e-15);

    // Changes both kinds of settings at once. Flags, gain and bias threshold follow a live update,
    // while the hardware version still reads 15 and the step 0.01, although the settings now say 3
    // and 0.5.
    s.gain = 0.75f;
    s.track_gyroscope_bias = 0.0f;
    s.filter_flags = 0x27;
    s.hardware_version = 3;
    s.h = 0.5f;
    imu_state_update_settings(&state, &s);
    EXPECT_EQ(state.flags, 0x27);
    EXPECT_EQ(state.gain, 0.75);
    EXPECT_EQ(state.bias_threshold, 0.0);
    EXPECT_EQ(state.hardware_version, 15);
    EXPECT_EQ(state.dt, static_cast<double>(0.01f));
}

TEST(ImuFilterSettings, LiveUpdateKeepsDerivedFlags) {
    imu_settings_t s = make_settings(0);
    s.channel_flags = 0x6;
    imu_state_t state;
    imu_state_copy_settings(&state, &s);
    // The settings still carry filter flags of 0, so the update has to derive them again; storing
    // the 0 as it is would switch the sensors off.
    imu_state_update_settings(&state, &s);
    EXPECT_EQ(state.flags, 0xF7);
    // So the node still runs its full filter rather than holding the identity.
    const quaternion r = axis_angle({0, 0, 1}, 30.0);
    // Twelve values, because 0xF7 asks for each of the optional outputs.
    double out[12];
    run(&state, still_at(r).values(), 300, out);
    EXPECT_LT(angle_between(out, r.data()), 1.0);
}

// Every mode with a node held still at a known orientation R.
TEST(ImuFilterModes, StaticInputSettlesAtItsOrientation) {
    // What a mode can know about a still node. With accelerometer and magnetometer the orientation
    // is fixed; without the magnetometer the heading is free and just the tilt can be checked; a
    // gyroscope alone has nothing to integrate and stays at the identity.
    enum class expect { orientation, tilt, identity };
    struct row {
        int flags;
        expect what;
        int warmup_results; // samples returning 1
    };
    const row rows[] = {
        {0x1, expect::tilt, 0},          {0x3, expect::orientation, 100},
        {0x5, expect::tilt, 0},          {0x7, expect::orientation, 100},
        {0xF, expect::orientation, 100}, {0x87, expect::orientation, 100},
        {0x4, expect::identity, 0},
    };
    const quaternion rotations[] = {
        {1, 0, 0, 0},
        axis_angle({1, 0, 0}, 25.0),
        axis_angle({0.3, 1.0, -0.2}, 120.0),
        axis_angle({1, 0.5, 0.2}, 60.0),
    };
    for (const row& r : rows) {
        for (const quaternion& R : rotations) {
            SCOPED_TRACE(testing::Message() << "flags " << r.flags << " rotation " << R[0] << ","
                                            << R[1] << "," << R[2] << "," << R[3]);
            imu_state_t state = make_state(r.flags);
            const still_input in = still_at(R);
            double out[12];
            const std::vector<int> results = run(&state, in.values(), 400, out);
            EXPECT_EQ(count_of(results, 1), r.warmup_results);
            EXPECT_EQ(count_of(results, 0), 400 - r.warmup_results);
            // Together with the counts above this proves that the 1s form one unbroken run at the
            // start.
            for (int i = 0; i < r.warmup_results; ++i) {
                ASSERT_EQ(results[i], 1) << "sample " << i;
            }
            switch (r.what) {
            case expect::orientation:
                EXPECT_LT(angle_between(out, R.data()), 1.0);
                break;
            case expect::tilt:
                // Compares against the measured gravity direction, so a turn about the vertical
                // does not count as an error.
                EXPECT_LT(tilt_error(out, in.a), 1.0);
                break;
            case expect::identity:
                EXPECT_EQ(angle_between(out, quaternion{1, 0, 0, 0}.data()), 0.0);
                break;
            }
        }
    }
}

TEST(ImuFilterModes, AccelerometerOnlyTakesGravityAtOnce) {
    imu_state_t state = make_state(0x1);
    const std::array<double, 9> input = {3.0, 8.0, -4.0, 0, 0, 0, 0, 0, 0};
    double a[3] = {3.0, 8.0, -4.0};
    normalize(a, 3);
    double expected[4];
    const double g[3] = {0, 1, 0};
    // The expected rotation comes straight from the normalised reading and the reference
    // direction. Exact equality over 150 samples shows that this mode neither smooths nor warms
    // up.
    vv3_rotate(a, g, expected);
    double out[4];
    for (int i = 0; i < 150; ++i) {
        auto in = input;
        ASSERT_EQ(impl_update(&state, in.data(), out), 0);
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(out[k], expected[k]) << "sample " << i;
        }
    }
    // Along the reference, and exactly opposite to it, both give the identity.
    for (double y : {9.80665, -9.80665}) {
        double in[9] = {0, y, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(impl_update(&state, in, out), 0);
        EXPECT_EQ(angle_between(out, quaternion{1, 0, 0, 0}.data()), 0.0);
    }
}

TEST(ImuFilterModes, FullModeStillAtIdentityStaysExactly) {
    imu_state_t state = make_state(0x7);
    const still_input in = still_at({1, 0, 0, 0});
    double out[12];
    // A gyroscope reading is ignored while the directions already match.
    const std::vector<int> results = run(&state, in.values({0.01, 0.0, 0.0}), 300, out);
    // The warm-up is still reported although the orientation is right from the start.
    EXPECT_EQ(count_of(results, 1), 100);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_EQ(out[2], 0.0);
    EXPECT_EQ(out[3], 0.0);
}

TEST(ImuFilterModes, StrapdownIntegratesTheRate) {
    imu_state_t state = make_state(0x4);
    const double omega = 0.5; // radians per second about z
    const int n = 200;
    double out[4];
    for (int i = 0; i < n; ++i) {
        double in[9] = {0, 0, 0, 0, 0, 0, 0, 0, omega};
        ASSERT_EQ(impl_update(&state, in, out), 0);
        EXPECT_EQ(in[8], omega); // no bias tracking without 0x80
    }
    // 200 samples of 0.01 s at 0.5 rad/s make 1 radian, about 57.3 degrees.
    const quaternion expected = axis_angle({0, 0, 1}, n * 0.01 * omega * kRadToDeg);
    EXPECT_LT(angle_between(out, expected.data()), 0.01);
}

TEST(ImuFilterModes, InertialModeStartsUpsideDownWithAHalfTurn) {
    // Opposite vectors leave the rotation axis undetermined. This mode settles on a half turn
    // about x, whereas the accelerometer-only mode answers the same input with the identity.
    imu_state_t state = make_state(0x5);
    double in[9] = {0, -9.80665, 0, 0, 0, 0, 0, 0, 0};
    double out[4];
    ASSERT_EQ(impl_update(&state, in, out), 0);
    const double half_turn_x[4] = {0, 1, 0, 0};
    EXPECT_LT(angle_between(out, half_turn_x), 1e-6);
}

TEST(ImuFilterModes, InertialModeCorrectsTowardsGravity) {
    // The first sample sets the attitude; a node that tilts without a gyroscope reading is pulled
    // onto the new gravity direction.
    imu_state_t state = make_state(0x5);
    double out[4];
    double first[9] = {0, 9.80665, 0, 0, 0, 0, 0, 0, 0};
    impl_update(&state, first, out);
    const still_input tilted = still_at(axis_angle({1, 0, 0.4}, 20.0));
    // The correction is gradual, so it gets 1500 samples, or 15 seconds, to pull the tilt in.
    run(&state, tilted.values(), 1500, out);
    EXPECT_LT(tilt_error(out, tilted.a), 1.0);
}

TEST(ImuFilterModes, InertialStillNodeKeepsIdentityAndNoAcceleration) {
    // 0x20 adds the linear acceleration after the four quaternion values, hence seven outputs.
    imu_state_t state = make_state(0x25);
    const still_input in = still_at({1, 0, 0, 0});
    double out[7];
    run(&state, in.values(), 300, out);
    EXPECT_LT(angle_between(out, quaternion{1, 0, 0, 0}.data()), 1e-9);
    for (int i = 4; i < 7; ++i) {
        EXPECT_NEAR(out[i], 0.0, 1e-9);
    }
    for (double x : state.ief.x) {
        EXPECT_EQ(x, 0.0); // no correction
    }
}

TEST(ImuFilterModes, MagnetometerAloneIsRefused) {
    // 0xC2 enables the magnetometer without accelerometer or gyroscope. The refusal must come
    // before anything is written, so the state is compared byte by byte and the output keeps its
    // marker values.
    imu_state_t state = make_state(0xC2);
    imu_state_t before = state;
    double in[9] = {0, 9.8, 0, 1, 2, 3, 0, 0, 0};
    double out[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(impl_update(&state, in, out), -1);
    EXPECT_EQ(state.counter, 0u);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof(state)), 0);
    for (double v : out) {
        EXPECT_EQ(v, 7.0);
    }
}

TEST(ImuFilterModes, NothingEnabledHoldsTheOrientation) {
    imu_state_t state = make_state(0x100);
    const quaternion r = axis_angle({0, 1, 0}, 40.0);
    // With 0x100 set the orientation is read from here. No sensor is enabled, so it comes back
    // unchanged, yet the sample still counts.
    double out[4] = {r[0], r[1], r[2], r[3]};
    double in[9] = {};
    EXPECT_EQ(impl_update(&state, in, out), 0);
    EXPECT_LT(angle_between(out, r.data()), 1e-12);
    EXPECT_EQ(state.counter, 1u);
}

TEST(ImuFilterModes, CallerOrientationIsTheStartingPoint) {
    imu_state_t state = make_state(0x104);
    const quaternion start = axis_angle({1, 0, 0}, 90.0);
    double out[4] = {start[0], start[1], start[2], start[3]};
    double in[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0.5};
    ASSERT_EQ(impl_update(&state, in, out), 0);
    const quaternion step = axis_angle({0, 0, 1}, 0.5 * 0.01 * kRadToDeg);
    double expected[4];
    // The step is multiplied on the right, which means the rate turns the node about its own axes
    // and not those of the reference frame. One sample is 0.005 radians, about 0.29 degrees.
    qmult(start.data(), step.data(), expected);
    EXPECT_LT(angle_between(out, expected), 1e-4);
}

TEST(ImuFilterModes, DegenerateOrientationBecomesIdentity) {
    imu_state_t state = make_state(0x104);
    // A quaternion of length zero cannot be normalised, so the filter has to replace it.
    double out[4] = {0, 0, 0, 0};
    double in[9] = {};
    ASSERT_EQ(impl_update(&state, in, out), 0);
    EXPECT_EQ(out[0], 1.0);
    // Summing the squares accepts a negative zero as well.
    EXPECT_EQ(out[1] * out[1] + out[2] * out[2] + out[3] * out[3], 0.0);
}

TEST(ImuFilterModes, ZeroReferencesIgnoreTheirSensors) {
    // A node configured without gravity and field references: its accelerometer and
    // magnetometer count for nothing, and no mode turns that into NaN.
    for (int flags : {0x1, 0x3, 0x5, 0x7, 0x77, 0xF5}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        imu_settings_t s = make_settings(flags);
        for (int i = 0; i < 3; ++i) {
            s.gravity[i] = 0.0f;
            s.magnetic[i] = 0.0f;
        }
        imu_state_t state;
        imu_state_copy_settings(&state, &s);
        // Starts at zero so that the entries a mode leaves unwritten pass the finite check too.
        double out[12] = {};
        run(&state, still_at(axis_angle({1, 0, 0}, 40.0)).values(), 150, out);
        for (double v : out) {
            EXPECT_TRUE(std::isfinite(v));
        }
        EXPECT_LT(angle_between(out, quaternion{1, 0, 0, 0}.data()), 1e-9);
    }
}

TEST(ImuFilterOutputs, LayoutFollowsTheFlags) {
    struct row {
        int flags;
        int written; // values written to the output
    };
    // The quaternion takes 4 values, 0x10 adds 4, 0x20 adds 3 and 0x40 adds 1. So 0x77 gives 4 + 4
    // + 3 + 1 = 12 and 0x61 gives 4 + 3 + 1 = 8, with skipped blocks closing up.
    const row rows[] = {{0x7, 4}, {0x17, 8}, {0x27, 7}, {0x47, 5}, {0x77, 12}, {0x61, 8}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "flags " << r.flags);
        imu_state_t state = make_state(r.flags);
        double in[9] = {0, 9.80665, 0, 0, 0, 0, 0, 0, 0};
        // One entry more than the longest layout, to catch a write past its end.
        double out[13];
        std::fill(std::begin(out), std::end(out), 42.0);
        impl_update(&state, in, out);
        for (int i = 0; i < 13; ++i) {
            if (i < r.written) {
                EXPECT_NE(out[i], 42.0) << i;
            } else {
                EXPECT_EQ(out[i], 42.0) << i;
            }
        }
    }
}

TEST(ImuFilterOutputs, StillFullModeAfterWarmup) {
    // Field 10% stronger than the reference: the error figure is |1 − 1.1²| halved.
    imu_state_t state = make_state(0x77);
    still_input in = still_at(axis_angle({0, 1, 0}, 45.0));
    // Stretching the field changes its length but not its direction, so the orientation stays
    // right and just the error figure in the last slot reacts.
    for (double& v : in.m) {
        v *= 1.1;
    }
    double out[12];
    const std::vector<int> results = run(&state, in.values(), 300, out);
    EXPECT_EQ(results.back(), 0);
    for (int i = 4; i < 11; ++i) {
        EXPECT_NEAR(out[i], 0.0, 1e-6) << i; // dq and linear acceleration
    }
    EXPECT_NEAR(out[11], 0.5 * 0.21, 1e-9);
}

TEST(ImuFilterOutputs, LinearAccelerationInTheReferenceFrame) {
    // Held at zero through the warm-up; afterwards a short push along the reference x axis shows
    // up as that acceleration, in units of gravity, whatever the node's orientation.
    imu_state_t state = make_state(0x27);
    const quaternion R = axis_angle({0, 1, 1}, 30.0);
    const still_input in = still_at(R);
    double out[7];
    for (int i = 0; i < 300; ++i) {
        auto values = in.values();
        const int result = impl_update(&state, values.data(), out);
        if (result == 1) {
            ASSERT_EQ(out[4], 0.0);
            ASSERT_EQ(out[5], 0.0);
            ASSERT_EQ(out[6], 0.0);
        }
    }
    const double push_ref[3] = {0.2 * kGravity[1], 0.0, 0.0};
    // The conjugate of R turns the push from the reference frame into the node's frame, where the
    // accelerometer would feel it.
    const double c[4] = {R[0], -R[1], -R[2], -R[3]};
    double push[3];
    qv_rotate(c, push_ref, push);
    auto values = in.values();
    for (int k = 0; k < 3; ++k) {
        values[k] += push[k];
    }
    // A single sample, so the filter has hardly any time to mistake the push for a change of tilt.
    ASSERT_EQ(impl_update(&state, values.data(), out), 0);
    EXPECT_NEAR(out[4], 0.2, 0.01);
    EXPECT_NEAR(out[5], 0.0, 0.01);
    EXPECT_NEAR(out[6], 0.0, 0.01);
}

TEST(ImuFilterWarmup, LengthFollowsTheSampleRate) {
    struct row {
        float h;
        int ones;
    };
    // The last row would be 50 samples for one second, and the lower limit raises it to 100.
    for (const row& r : {row{0.01f, 100}, row{0.005f, 200}, row{0.002f, 500}, row{0.02f, 100}}) {
        SCOPED_TRACE(testing::Message() << "h " << r.h);
        imu_state_t state = make_state(0x7, r.h);
        double out[4];
        const std::vector<int> results =
            run(&state, still_at(axis_angle({1, 2, 3}, 30)).values(), r.ones + 50, out);
        EXPECT_EQ(count_of(results, 1), r.ones);
        // The two checks around the boundary pin the exact sample at which the warm-up ends.
        EXPECT_EQ(results[r.ones - 1], 1);
        EXPECT_EQ(results[r.ones], 0);
    }
}

TEST(ImuFilterWarmup, InertialAndSimpleModesDoNotReportIt) {
    // None of these flag sets has 0x2, so the result must be 0 from the first sample on.
    for (int flags : {0x1, 0x4, 0x5, 0x85}) {
        imu_state_t state = make_state(flags);
        double out[4];
        const std::vector<int> results = run(&state, still_at({1, 0, 0, 0}).values(), 120, out);
        EXPECT_EQ(count_of(results, 0), 120) << flags;
    }
}

// A still gyroscope with a constant offset (degrees per second) and a little noise: the learned
// bias converges to the offset and the corrected output to zero.
TEST(ImuFilterBias, LearnsAConstantGyroscopeOffset) {
    const triple offset = {0.5, -0.3, 0.2};
    // 0x80 turns on bias tracking; the rows pair it with the gyroscope alone, with the
    // accelerometer, and with all three sensors, the last one also asking for the error figure.
    for (int flags : {0x84, 0x85, 0x87, 0xC7}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        imu_state_t state = make_state(flags);
        const still_input in = still_at(axis_angle({0, 1, 0}, 10.0));
        noisy_gyroscope gyroscope{offset};
        double corrected[3] = {};
        double out[12];
        const int n = 6000;
        const int tail = 500;
        for (int i = 0; i < n; ++i) {
            auto values = in.values(gyroscope.next());
            impl_update(&state, values.data(), out);
            // Averages the corrected readings over the last 500 samples, long after learning
            // began, so the noise cancels and what remains is the leftover bias. impl_update has
            // already corrected values in place.
            if (i >= n - tail) {
                for (int k = 0; k < 3; ++k) {
                    corrected[k] += values[6 + k] / tail;
                }
            }
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(corrected[k], 0.0, 0.01) << "axis " << k;
        }
        // The orientation is checked where accelerometer and magnetometer are both enabled. In the
        // other modes the offset integrated before it was learned may leave a lasting heading
        // error.
        if ((flags & 0x3) == 0x3) {
            EXPECT_LT(angle_between(out, axis_angle({0, 1, 0}, 10.0).data()), 1.0);
        }
    }
}

// One huge reading is motion while it is in the window and gone from the statistics once it
// leaves: the bias learned afterwards is the true one, not the motion of a window stuck at rest.
TEST(ImuFilterBias, OneHugeReadingDoesNotTeachTheBias) {
    const triple offset = {0.5, 0.5, 0.5};
    // The square of 1e200 overflows a double, and the square of 1e12 is finite but swamps the tiny
    // noise terms in a sum. Both could spoil running statistics for good.
    for (double spike : {1e12, 1e30, 1e200, -1e300}) {
        SCOPED_TRACE(testing::Message() << "spike " << spike);
        imu_state_t state = make_state(0x84);
        noisy_gyroscope gyroscope{offset};
        double out[4];
        for (int i = 0; i < 4000; ++i) {
            const triple gyro = gyroscope.next();
            double in[9] = {0, 0, 0, 0, 0, 0, gyro[0], gyro[1], gyro[2]};
            if (i == 1000) {
                in[6] = spike;
            }
            impl_update(&state, in, out);
            if (i > 1000 && i < 1100) {
                // Written as "not at most 1" so that a NaN or infinite deviation also counts as
                // motion while the spike is inside the window.
                ASSERT_FALSE(impl_signal_std(&state.gyro_stats[0]) <= 1.0) << "sample " << i;
            }
        }
        for (int k = 0; k < 3; ++k) {
            // The stored bias is in radians per second, while these tests feed degrees.
            EXPECT_NEAR(state.gyro_bias[k] * kRadToDeg, offset[k], 0.02) << "axis " << k;
        }
    }
}

TEST(ImuFilterBias, MovingAxesKeepTheirBias) {
    // A gyroscope that turns steadily about x while y and z are still: only y and z learn.
    imu_state_t state = make_state(0x84);
    double out[4];
    double last[9] = {};
    for (int i = 0; i < 1000; ++i) {
        // The x reading swings between -30 and 30, so its spread never looks like rest, while the
        // constant 0.4 on y and z does.
        const double wobble = 30.0 * std::sin(i * 0.2);
        double in[9] = {0, 0, 0, 0, 0, 0, wobble, 0.4, 0.4};
        impl_update(&state, in, out);
        // Copied after the update to keep the corrected reading of the final sample, i = 999.
        std::memcpy(last, in, sizeof(in));
    }
    EXPECT_NEAR(last[7], 0.0, 0.01);
    EXPECT_NEAR(last[8], 0.0, 0.01);
    EXPECT_NEAR(last[6], 30.0 * std::sin(999 * 0.2), 1e-9);
}

TEST(ImuFilterCounter, WrapsPastItsTopWithoutRestarting) {
    struct row {
        float h;
        std::uint32_t after_top;
    };
    // After the top value the counter steps back by one warm-up length instead of going to 0. For
    // a warm-up of 100 it lands on 2^32 - 100, which is far past the warm-up and keeps the count
    // modulo 100 unbroken.
    for (const row& r : {row{0.01f, 0xFFFFFFFFu - 99u}, row{0.005f, 0xFFFFFFFFu - 199u}}) {
        SCOPED_TRACE(testing::Message() << "h " << r.h);
        for (int flags : {0x5, 0x7}) {
            imu_state_t state = make_state(flags, r.h);
            const quaternion R = axis_angle({1, 0, 1}, 30.0);
            const still_input in = still_at(R);
            double out[4];
            run(&state, in.values(), 400, out);
            // Two samples short of leaving the top: the first reaches 0xFFFFFFFF, the second jumps
            // to after_top and the third adds one.
            state.counter = 0xFFFFFFFEu;
            const std::vector<int> results = run(&state, in.values(), 3, out);
            EXPECT_EQ(state.counter, r.after_top + 1);
            // Neither the warm-up nor the initial attitude comes back.
            EXPECT_EQ(count_of(results, 0), 3);
            EXPECT_LT(tilt_error(out, in.a), 1.0);
        }
    }
}

TEST(ImuFilterInput, NonFiniteSampleIsRefusedAndChangesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        int flags;
        int index; // input value made non-finite
        double bad;
    };
    // Each bad value sits in a sensor that the row's flags enable: 0 to 2 need 0x1, 3 to 5 need
    // 0x2 and 6 to 8 need 0x4.
    const row rows[] = {{0xF7, 0, nan}, {0xF7, 4, inf}, {0xF7, 8, -inf}, {0x85, 1, nan},
                        {0x85, 7, nan}, {0x3, 5, nan},  {0x1, 2, inf},   {0x4, 6, nan}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "flags " << r.flags << " index " << r.index);
        imu_state_t state = make_state(r.flags);
        // The twin gets the same good samples but never the bad one, so it shows what an
        // undisturbed filter would return.
        imu_state_t twin = make_state(r.flags);
        const std::array<double, 9> good = still_at(axis_angle({0, 0, 1}, 20.0)).values({1, 2, 3});
        double out[12];
        double twin_out[12];
        run(&state, good, 150, out);
        run(&twin, good, 150, twin_out);

        const imu_state_t before = state;
        auto bad = good;
        bad[r.index] = r.bad;
        double untouched[12];
        std::fill(std::begin(untouched), std::end(untouched), 42.0);
        EXPECT_EQ(impl_update(&state, bad.data(), untouched), kResultNonFinite);
        EXPECT_EQ(std::memcmp(&before, &state, sizeof(state)), 0);
        EXPECT_EQ(untouched[0], 42.0);

        // The next good sample carries on as if the bad one never came.
        run(&state, good, 50, out);
        run(&twin, good, 50, twin_out);
        for (int i = 0; i < 4; ++i) {
            // Exact equality, because any trace of the bad sample in the state would make the two
            // runs drift apart.
            EXPECT_EQ(out[i], twin_out[i]);
        }
    }
}

TEST(ImuFilterInput, DisabledSensorsMayHoldAnything) {
    imu_state_t state = make_state(0x1);
    // The NaN is in the magnetometer, which 0x1 leaves disabled, so it must not cause a refusal.
    double in[9] = {0, 9.8, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 0};
    double out[4];
    EXPECT_EQ(impl_update(&state, in, out), 0);
    EXPECT_EQ(out[0], 1.0);
}

TEST(ImuFilterInput, CallerOrientationMustBeFinite) {
    imu_state_t state = make_state(0x104);
    // With 0x100 the output array is an input as well and has to pass the same finite check; the
    // refused call does not advance the counter.
    double out[4] = {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0};
    double in[9] = {};
    EXPECT_EQ(impl_update(&state, in, out), kResultNonFinite);
    EXPECT_EQ(state.counter, 0u);
}
