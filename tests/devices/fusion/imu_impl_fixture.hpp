#pragma once

#include "devices/fusion/imu_impl_filter.hpp"
#include "devices/fusion/imu_impl_math.hpp"
#include "devices/fusion/imu_impl_settings.hpp"
#include "devices/records/imu_types.hpp"

#include <array>
#include <cmath>

// Inputs for the orientation filter tests: a node in the default frame (gravity along y, the
// magnetic reference given as north, down, east) seen from a known orientation.
namespace imu_fixture {

using namespace QTX::imu;

inline constexpr float kGravity[3] = {0.0f, 9.80665f, 0.0f};
inline constexpr float kField[3] = {18.42986297607422f, 50.88959503173828f, 5.592143535614014f};

using quaternion = std::array<double, 4>;
using triple = std::array<double, 3>;

inline quaternion axis_angle(triple axis, double degrees) {
    normalize(axis.data(), 3);
    const double h = 0.5 * degrees * kDegToRad;
    return {std::cos(h), std::sin(h) * axis[0], std::sin(h) * axis[1], std::sin(h) * axis[2]};
}

// The angle in degrees between two orientations.
inline double angle_between(const double* p, const double* q) {
    const double d = std::fabs(inner_product(p, q, 4));
    return 2.0 * std::acos(d > 1.0 ? 1.0 : d) * kRadToDeg;
}

// The angle in degrees between the gravity direction an orientation predicts for a reading and
// the reference: what accelerometer-only modes can observe (heading is free).
inline double tilt_error(const double* q, const triple& a) {
    double r[3];
    qv_rotate(q, a.data(), r);
    normalize(r, 3);
    const double g[3] = {0.0, 1.0, 0.0};
    const double d = inner_product(r, g, 3);
    return std::acos(d > 1.0 ? 1.0 : d) * kRadToDeg;
}

// Settings of a version 15 node with the references above.
inline imu_settings_t make_settings(int filter_flags, float h = 0.01f) {
    imu_settings_t s;
    imu_settings_init(&s);
    imu_settings_init_version(&s, 15);
    for (int i = 0; i < 3; ++i) {
        s.gravity[i] = kGravity[i];
        s.magnetic[i] = kField[i];
    }
    s.h = h;
    s.filter_flags = filter_flags;
    return s;
}

inline imu_state_t make_state(int filter_flags, float h = 0.01f) {
    const imu_settings_t s = make_settings(filter_flags, h);
    imu_state_t state;
    imu_state_copy_settings(&state, &s);
    return state;
}

// The nine inputs a still node at orientation q reads in the reference field.
struct still_input {
    triple a;
    triple m;
    std::array<double, 9> values(const triple& gyro = {0, 0, 0}) const {
        return {a[0], a[1], a[2], m[0], m[1], m[2], gyro[0], gyro[1], gyro[2]};
    }
};

inline still_input still_at(const quaternion& q) {
    const double c[4] = {q[0], -q[1], -q[2], -q[3]};
    const double g[3] = {kGravity[0], kGravity[1], kGravity[2]};
    const double m[3] = {kField[0], kField[1], kField[2]};
    still_input in;
    qv_rotate(c, g, in.a.data());
    qv_rotate(c, m, in.m.data());
    return in;
}

} // namespace imu_fixture
