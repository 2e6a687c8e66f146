/*
 * Checks in two tables how sampling periods are turned into settings the hardware timing can hold.
 * The first builds a controller time step from a requested period and looks at its limits and
 * barometer strides. The second fits a node's settings to such a time step, which fixes the
 * samples per bus period, the node's period, the magnetometer stride and, for newer hardware
 * versions, rates and bandwidths.
 */
#include "devices/records/imu_types.hpp"

#include <gtest/gtest.h>

namespace {

struct timestep_case {
    float h;
    float h_bus;
    int stride_p;
    int stride_t;
};

TEST(ImuTimestep, FromPeriod) {
    // Periods are held between 0.001 and 0.065535 s, so 0.0005 and -1 both end at 0.001. The
    // pressure strides fit 0.02 s divided by the period, at least 1: 0.007 gives 2.86 and so 3.
    // The temperature stride is twice that.
    const timestep_case cases[] = {
        {0.01f, 0.01f, 2, 4},    {0.03f, 0.03f, 1, 2}, {0.0005f, 0.001f, 20, 40},
        {0.007f, 0.007f, 3, 6},  {0.02f, 0.02f, 1, 2}, {1.0f, 0.065535f, 1, 2},
        {-1.0f, 0.001f, 20, 40},
    };
    for (const auto& c : cases) {
        imu_controller_timestep_t t;
        imu_controller_timestep_init_h(&t, c.h);
        EXPECT_EQ(t.version, 1);
        EXPECT_EQ(t.tail_marker, 120);
        EXPECT_EQ(t.h_bus, c.h_bus) << c.h;
        EXPECT_EQ(t.stride_barometric_p, c.stride_p) << c.h;
        EXPECT_EQ(t.stride_barometric_t, c.stride_t) << c.h;
    }
}

// The first fields are inputs, the rest the settings after the fit. The node period and the
// magnetometer bandwidth occur twice because the fit may replace both.
struct fit_case {
    const char* name;
    float bus;
    float node;
    int hardware_version;
    float bandwidth_magnetometer;
    // results
    int num_sample;
    float h;
    int stride_magnetometer;
    int magnetometer_start;
    float rate_accelerometer;
    float bandwidth_accelerometer;
    float rate_gyroscope;
    float bandwidth_gyroscope;
    float rate_magnetometer;
    float bandwidth_magnetometer_after;
};

TEST(ImuTimingFit, Cases) {
    // The sample count must divide the bus period in whole microseconds. For 0.01 against 0.003
    // the ratio is 3.33; 3 does not divide 10000 but 2 does, giving 0.005 s. For 7001 microseconds
    // 2 fails as well, so one sample remains. The magnetometer stride is a multiple of the sample
    // count in each row, such as 14 with 2 samples.
    const fit_case cases[] = {
        {"largest divisor below the ratio", 0.01f, 0.003f, 10, 0, 2, 0.005f, 2, 2, 0, 0, 0, 0, 0,
         0},
        {"node slower than the controller", 0.01f, 0.02f, 10, 0, 1, 0.01f, 1, 1, 0, 0, 0, 0, 0, 0},
        {"no divisor: one sample per period", 0.007001f, 0.003f, 10, 0, 1, 0.007001f, 2, 2, 0, 0, 0,
         0, 0, 0},
        {"ratio at most one", 0.0011f, 0.00105f, 10, 0, 1, 0.0011f, 10, 10, 0, 0, 0, 0, 0, 0},
        {"version 14 picks rates and fixes the magnetometer", 0.01f, 0.01f, 14, 0, 1, 0.01f, 1, 1,
         100, 50, 200, 92, 100, 1},
        {"low magnetometer word is corrected; k below d", 0.01f, 0.0005f, 16, 0, 10, 0.001f, 10, 1,
         1600, 800, 1000, 250, 100, 400},
        {"k above d, rounded up to a multiple of d", 0.004f, 0.002f, 15, 100, 2, 0.002f, 14, 1, 800,
         400, 500, 250, 0, 100},
        {"k above d, already a multiple", 0.01f, 0.01f, 15, 200, 1, 0.01f, 2, 2, 100, 50, 200, 92,
         0, 200},
        {"k equal to d", 0.01f, 0.0025f, 15, 300, 4, 0.0025f, 4, 4, 400, 200, 400, 184, 0, 300},
        {"fast magnetometer", 0.01f, 0.003f, 16, 500, 2, 0.005f, 2, 2, 400, 200, 200, 92, 0, 500},
    };
    imu_controller_timestep_t timestep;
    for (const auto& c : cases) {
        imu_controller_timestep_init_h(&timestep, c.bus);
        imu_settings_t s;
        imu_settings_init(&s);
        // General defaults, then those of the version, then the values under test: in another
        // order the defaults could overwrite the inputs.
        imu_settings_init_version(&s, c.hardware_version);
        s.h = c.node;
        s.bandwidth_magnetometer = c.bandwidth_magnetometer;
        // Reads s.h as the wanted period and replaces it with the fitted one.
        imu_settings_copy_timestep(&s, &timestep);
        EXPECT_EQ(s.num_sample, c.num_sample) << c.name;
        EXPECT_EQ(s.h, c.h) << c.name;
        EXPECT_EQ(s.stride_magnetometer, c.stride_magnetometer) << c.name;
        EXPECT_EQ(s.magnetometer_start, c.magnetometer_start) << c.name;
        EXPECT_EQ(s.rate_accelerometer, c.rate_accelerometer) << c.name;
        EXPECT_EQ(s.bandwidth_accelerometer, c.bandwidth_accelerometer) << c.name;
        EXPECT_EQ(s.rate_gyroscope, c.rate_gyroscope) << c.name;
        EXPECT_EQ(s.bandwidth_gyroscope, c.bandwidth_gyroscope) << c.name;
        EXPECT_EQ(s.rate_magnetometer, c.rate_magnetometer) << c.name;
        EXPECT_EQ(s.bandwidth_magnetometer, c.bandwidth_magnetometer_after) << c.name;
    }
}

} // namespace
