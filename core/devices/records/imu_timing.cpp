// The controller period and the fit of a node's sample timing to it. All arithmetic is in single
// precision, as the controller firmware does it, so host and controller agree on every period.

#include "devices/records/imu_types.hpp"

#include <cmath>
#include <cstring>

namespace {

// Version word written into each controller timestep record.
constexpr std::int32_t timestep_version = 1;
constexpr float default_h_bus = 0.01f;
constexpr std::uint16_t default_stride_p = 2;
constexpr std::uint16_t default_stride_t = 4;

constexpr float us_per_second = 1000000.0f;
// The lower bound keeps each clamped period above zero, so the integer divisions by a period below
// cannot divide by zero.
constexpr int period_us_min = 1000;
constexpr int period_us_max = 65535;

// The barometer needs 20 ms per conversion.
constexpr int barometer_conversion_us = 20000;

// Magnetometer periods in microseconds.
constexpr int magnetometer_us_fixed = 10000;
constexpr int magnetometer_us_fast = 6800;
constexpr int magnetometer_us_400 = 8400;
constexpr int magnetometer_us_200 = 15200;
constexpr int magnetometer_us_100 = 24200;
constexpr int first_selectable_magnetometer_version = 15;
constexpr float magnetometer_fallback_rate = 100.0f;
constexpr float magnetometer_fallback_bandwidth = 400.0f;

constexpr float v14_magnetometer_rate = 100.0f;
constexpr float v14_magnetometer_bandwidth = 1.0f;

// Seconds to whole microseconds, rounded and clamped; a NaN lands on the lower bound.
int period_to_us(float seconds) {
    const float us = std::floor(seconds * us_per_second + 0.5f);
    // The test is a negated >= because a comparison with NaN is false; a plain less-than would let
    // a NaN through to the cast to int, which is undefined.
    if (!(us >= static_cast<float>(period_us_min))) {
        return period_us_min;
    }
    if (us > static_cast<float>(period_us_max)) {
        return period_us_max;
    }
    return static_cast<int>(us);
}

// Picks the magnetometer period from the bandwidth held in settings. Below version 15 the
// bandwidth is ignored. A bandwidth under 50, such as the 0 left by a fresh init, is not just
// mapped: the rate and bandwidth in settings are overwritten with 100 and 400, so the stored
// request matches the 8400 us returned.
int magnetometer_period_us(imu_settings_t* settings) {
    if (settings->hardware_version < first_selectable_magnetometer_version) {
        return magnetometer_us_fixed;
    }
    const float b = settings->bandwidth_magnetometer;
    if (b < 50.0f) {
        settings->rate_magnetometer = magnetometer_fallback_rate;
        settings->bandwidth_magnetometer = magnetometer_fallback_bandwidth;
        return magnetometer_us_400;
    }
    if (b <= 125.0f) {
        return magnetometer_us_100;
    }
    if (b <= 225.0f) {
        return magnetometer_us_200;
    }
    if (b <= 425.0f) {
        return magnetometer_us_400;
    }
    return magnetometer_us_fast;
}

// The first table slot whose rate reaches the wanted rate, else the last one.
int rate_slot(const float (&rates)[4], float wanted) {
    for (int i = 0; i < 4; ++i) {
        if (rates[i] >= wanted) {
            return i;
        }
    }
    return 3;
}

// Turns magnetometer period m, node period n and d node samples per controller period into a
// stride. The stride starts as m / n rounded up, so the magnetometer is never asked sooner than m
// allows, and ends up either dividing d or being a multiple of it.
void fit_magnetometer_stride(imu_settings_t* settings, int m, int n, int d) {
    int k = m / n;
    if (k == 0) {
        settings->stride_magnetometer = 1;
        settings->magnetometer_start = 1;
        return;
    }
    if (m % n != 0) {
        ++k;
    }
    settings->stride_magnetometer = k;
    settings->magnetometer_start = k;
    // With m = 6800, n = 2500 and d = 4, k is 3, which does not divide 4, so the stride becomes 4
    // and the start 1.
    if (k < d && d % k != 0) {
        settings->stride_magnetometer = d;
        settings->magnetometer_start = d - k;
    } else if (k > d && k % d != 0) {
        // Rounds k up to the next multiple of d: m = 15200, n = 2500 and d = 4 give k = 7, stride
        // 8 and start 8 % 7 = 1.
        const int r = (k + d - 1) / d * d;
        settings->stride_magnetometer = r;
        settings->magnetometer_start = r % k;
    }
}

// Looks the rates up in a scratch EEPROM record filled for the hardware version, so the node's own
// image is not consulted. For n = 2500 the wanted rate is 400, giving accelerometer 400 with
// bandwidth 200 and gyroscope 400 with bandwidth 184.
void select_rates(imu_settings_t* settings, int n) {
    imu_eeprom_t table;
    imu_eeprom_init(&table);
    imu_eeprom_init_version(&table, settings->hardware_version);
    const auto rate = static_cast<float>(1000000 / n);
    const int i = rate_slot(table.rate_accelerometer, rate);
    settings->rate_accelerometer = table.rate_accelerometer[i];
    settings->bandwidth_accelerometer = table.bandwidth_accelerometer[i];
    if (settings->hardware_version == imu_rate_table_version) {
        settings->rate_magnetometer = v14_magnetometer_rate;
        settings->bandwidth_magnetometer = v14_magnetometer_bandwidth;
    }
    const int j = rate_slot(table.rate_gyroscope, rate);
    settings->rate_gyroscope = table.rate_gyroscope[j];
    settings->bandwidth_gyroscope = table.bandwidth_gyroscope[j];
}

} // namespace

void imu_controller_timestep_init(imu_controller_timestep_t* timestep) {
    std::memset(timestep, 0, sizeof(*timestep));
    timestep->version = timestep_version;
    timestep->h_bus = default_h_bus;
    timestep->stride_barometric_p = default_stride_p;
    timestep->stride_barometric_t = default_stride_t;
    timestep->tail_marker = imu_tail_marker;
}

// Stores the period rounded to whole microseconds and derives the barometer strides from that
// rounded value, so both agree. The pressure stride is the number of periods that cover one
// conversion, and the temperature stride is twice that: 3000 us gives 7 and 14.
void imu_controller_timestep_init_h(imu_controller_timestep_t* timestep, float h) {
    const int us = period_to_us(h);
    imu_controller_timestep_init(timestep);
    timestep->h_bus = static_cast<float>(us) / us_per_second;
    int n = barometer_conversion_us / us;
    // A period longer than one conversion needs no waiting, so each period can take a reading.
    if (n == 0) {
        timestep->stride_barometric_p = 1;
        timestep->stride_barometric_t = 2;
        return;
    }
    if (barometer_conversion_us % us != 0) {
        ++n;
    }
    timestep->stride_barometric_p = static_cast<std::uint16_t>(n);
    timestep->stride_barometric_t = static_cast<std::uint16_t>(2 * n);
}

// Reads h, hardware_version and bandwidth_magnetometer from settings, so these must be set first.
// Afterwards num_sample times the node period equals the controller period exactly, in whole
// microseconds.
void imu_settings_copy_timestep(imu_settings_t* settings,
                                const imu_controller_timestep_t* timestep) {
    const int bus = period_to_us(timestep->h_bus);
    int node = period_to_us(settings->h);
    int d = 1;
    if (node > bus) {
        node = bus;
    } else if (bus % node == 0) {
        d = bus / node;
    } else if (bus / node <= 1) {
        node = bus;
    } else {
        // Searches downwards for the largest divisor, so the node period grows as little as
        // possible: a 10000 us bus and a 3000 us node reject 3 and settle on 2 samples of 5000 us.
        // Without a divisor, d stays 1 and the node runs at the bus period.
        for (int c = bus / node; c >= 2; --c) {
            if (bus % c == 0) {
                d = c;
                break;
            }
        }
        node = bus / d;
    }
    settings->num_sample = d < 1 ? 1 : d;
    settings->h = static_cast<float>(node) / us_per_second;

    fit_magnetometer_stride(settings, magnetometer_period_us(settings), node, d);

    // Runs last because the rates depend on the fitted node period, not on the requested one.
    if (settings->hardware_version >= imu_rate_table_version) {
        select_rates(settings, node);
    }
}
