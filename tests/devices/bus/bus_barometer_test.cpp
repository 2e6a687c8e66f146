/*
 * Checks how the client turns raw barometer words into pressure and temperature, and pressure into
 * elevation. The compensation tests go through connect_with, which puts six calibration words into
 * a simulated controller's EEPROM before the client connects. The elevation test runs on a client
 * that is not connected.
 */
#include "devices/bus/bus_sim_fixture.hpp"

#include <array>
#include <gtest/gtest.h>

namespace bus_test {
namespace {

using QTX::usb::utility::make_checksum;

class Barometer : public SimBus {
protected:
    // A client connected to a controller with these calibration words.
    void connect_with(BusClient& client, const std::array<std::uint16_t, 6>& coefficients) {
        auto& c = simulator.add_controller();
        std::copy(coefficients.begin(), coefficients.end(), c.eeprom.barometer_coefficients);
        // The checksum covers the calibration words, so it is made after the copy and before
        // connect reads the image.
        c.eeprom.checksum = make_checksum(c.eeprom);
        // A failed ASSERT_TRUE leaves just this helper; the calling test runs on.
        ASSERT_TRUE(client.connect(0));
    }
};

// d1 is the raw pressure word and d2 the raw temperature word.
struct atm_case {
    const char* name;
    std::uint32_t d1;
    std::uint32_t d2;
    double pressure;
    double temperature;
};

// Expected values worked through the compensation by hand in arbitrary-precision integers,
// truncating every division toward zero.
TEST_F(Barometer, KnownAnswers) {
    BusClient client;
    connect_with(client, {46372, 43981, 29059, 27842, 31553, 28165});
    const atm_case cases[] = {
        {"room temperature", 6465444, 8077636, 1100.02, 20.0},
        {"cold: second order", 6465444, 7000000, 1003.26, -20.22},
        {"very cold: both corrections", 6465444, 2000000, -2905.63, -313.05},
        {"words beyond 24 bits do not overflow", 0xFFFFFFFF, 0xFFFFFFFF, -690861311097723.1,
         -3198880.27},
        {"largest pressure word, no temperature word", 0xFFFFFFFF, 0, -14168902.38, -479.07},
    };
    for (const auto& c : cases) {
        double pressure = 0;
        double temperature = 0;
        EXPECT_TRUE(client.compute_atm(c.d1, c.d2, pressure, temperature));
        EXPECT_DOUBLE_EQ(pressure, c.pressure) << c.name;
        EXPECT_DOUBLE_EQ(temperature, c.temperature) << c.name;
    }
}

TEST_F(Barometer, ZeroCalibration) {
    BusClient client;
    connect_with(client, {0, 0, 0, 0, 0, 0});
    // Starting at -1 shows that the zero pressure below was really written.
    double pressure = -1;
    double temperature = -1;
    EXPECT_TRUE(client.compute_atm(0, 0, pressure, temperature));
    EXPECT_EQ(pressure, 0.0);
    EXPECT_EQ(temperature, 20.0);
    EXPECT_EQ(client.compute_elevation(pressure), 44307.694);
}

TEST_F(Barometer, Elevation) {
    BusClient client;
    EXPECT_EQ(client.compute_elevation(1013.25), 0.0);
    // Pressures near, at or below zero share one ceiling, 44307.694, instead of giving NaN or
    // infinity.
    EXPECT_EQ(client.compute_elevation(1e-6), 44307.694);
    EXPECT_EQ(client.compute_elevation(-3.0), 44307.694);
    EXPECT_NEAR(client.compute_elevation(900.0), 988.0928364624136, 1e-9);
    EXPECT_LT(client.compute_elevation(1100.0), 0.0);
}

} // namespace
} // namespace bus_test
