// Barometer compensation of the controller's pressure sensor: the manufacturer's first- and
// second-order algorithm, in integers with every division by a power of two truncating toward
// zero. The words come straight off the wire as 32 bits, so the products are formed in 128 bits:
// nothing overflows whatever a broken frame holds.

#include "devices/bus/bus_client.hpp"

#include <cmath>

namespace QTX::usb {

namespace {

__extension__ using int128 = __int128;

constexpr int128 pow2(int n) {
    return int128{1} << n;
}

constexpr int128 reference_temperature = 2000; // 20.00 degrees Celsius, in hundredths
constexpr int128 low_temperature = -1500;
constexpr double hundredths = 0.01;

constexpr double elevation_scale = 44307.694;
constexpr double elevation_exponent = 0.190284;
constexpr double min_pressure = 1e-6;

} // namespace

bool BusClient::compute_atm(std::uint32_t d1, std::uint32_t d2, double& pressure,
                            double& temperature) const {
    const std::uint16_t* c = eeprom_.barometer_coefficients;
    const int128 c1 = c[0], c2 = c[1], c3 = c[2], c4 = c[3], c5 = c[4], c6 = c[5];

    const int128 dt = int128{d2} - c5 * pow2(8);
    int128 temp = reference_temperature + dt * c6 / pow2(23);
    int128 off = c2 * pow2(17) + c4 * dt / pow2(6);
    int128 sens = c1 * pow2(16) + c3 * dt / pow2(7);

    const int128 t2 =
        temp < reference_temperature ? 3 * dt * dt / pow2(33) : 5 * dt * dt / pow2(38);
    temp -= t2;

    int128 off2 = 0;
    int128 sens2 = 0;
    if (temp < reference_temperature) {
        const int128 cold = (temp - reference_temperature) * (temp - reference_temperature);
        off2 = 61 * cold / pow2(4);
        sens2 = 29 * cold / pow2(4);
        if (temp < low_temperature) {
            const int128 very_cold = (temp - low_temperature) * (temp - low_temperature);
            off2 += 17 * very_cold;
            sens2 += 9 * very_cold;
        }
    }
    off -= off2;
    sens -= sens2;

    const int128 p = (int128{d1} * sens / pow2(21) - off) / pow2(15);
    pressure = static_cast<double>(p) * hundredths;
    temperature = static_cast<double>(temp) * hundredths;
    return true;
}

double BusClient::compute_elevation(double pressure) const {
    if (pressure <= min_pressure) {
        return elevation_scale;
    }
    return elevation_scale * (1.0 - std::pow(pressure / pressure_reference_, elevation_exponent));
}

} // namespace QTX::usb
