#pragma once

#include "foundation/math_quaternion.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <string_view>

namespace QTX::math {

// Euler angles about x, y and z (radians) with the order in which they were taken out of a
// rotation. The order's name lists the axes first to last, as the "euler_order" setting does.
template <typename T> struct euler {
    enum RotationOrder : int { xyz = 0, yzx = 1, zxy = 2, xzy = 3, yxz = 4, zyx = 5 };

    RotationOrder order = xyz;
    // Indexed by axis: x, y, z.
    std::array<T, 3> angles{};

    bool operator==(const euler&) const = default;
};

inline constexpr std::array<std::string_view, 6> kRotationOrderName{"xyz", "yzx", "zxy",
                                                                    "xzy", "yxz", "zyx"};

// Angles of a unit quaternion about x, y, z (radians) for a rotation order with axes p, q, r
// (first, middle, last). The middle angle is taken with asin; where it reaches a quarter turn
// (gimbal lock) the first angle takes the whole turn and the last is 0. An order outside 0..5
// reads as xyz.
template <typename T> std::array<T, 3> quaternion_to_euler(int order, const quaternion<T>& q) {
    struct axes {
        int p, q, r;
        T sign;
    };
    static constexpr axes kAxes[6] = {{0, 1, 2, T(-1)}, {1, 2, 0, T(-1)}, {2, 0, 1, T(-1)},
                                      {0, 2, 1, T(1)},  {1, 0, 2, T(1)},  {2, 1, 0, T(1)}};
    const axes& a = kAxes[order >= 0 && order < 6 ? order : 0];
    const T v[3] = {q.x, q.y, q.z};
    const T qp = v[a.p], qq = v[a.q], qr = v[a.r], s = a.sign;
    const T half_pi = std::numbers::pi_v<T> / T(2);

    std::array<T, 3> angle{};
    const T t = T(2) * (q.w * qq + s * qp * qr);
    if (std::abs(T(1) - std::abs(t)) > T(2.220446049250313e-15)) {
        angle[a.p] = std::atan2(T(2) * (q.w * qp - s * qq * qr), T(1) - T(2) * (qp * qp + qq * qq));
        angle[a.q] = t >= T(1) ? half_pi : t <= T(-1) ? -half_pi : std::asin(t);
        angle[a.r] = std::atan2(T(2) * (q.w * qr - s * qp * qq), T(1) - T(2) * (qq * qq + qr * qr));
    } else {
        angle[a.q] = t > T(0) ? half_pi : -half_pi;
        angle[a.p] = std::atan2(qp, q.w);
        angle[a.r] = T(0);
    }
    return angle;
}

} // namespace QTX::math
