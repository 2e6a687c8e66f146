/*
 * Both helpers use non-fatal EXPECT_NEAR per component, so one call can report several differences
 * and the test goes on.
 */
#pragma once

// Rotations and vectors compared value by value within a tight tolerance.

#include "foundation/math_quaternion.hpp"
#include "foundation/math_vector.hpp"

#include <gtest/gtest.h>

namespace math_test {

inline constexpr double kTol = 1e-12;

// q and -q describe the same rotation but fail here, so the expected sign matters.
inline void expect_quat_near(const QTX::math::quaternion<double>& a,
                             const QTX::math::quaternion<double>& b) {
    EXPECT_NEAR(a.w, b.w, kTol);
    EXPECT_NEAR(a.x, b.x, kTol);
    EXPECT_NEAR(a.y, b.y, kTol);
    EXPECT_NEAR(a.z, b.z, kTol);
}

inline void expect_vec_near(const QTX::math::vector<double>& a,
                            const QTX::math::vector<double>& b) {
    EXPECT_NEAR(a.x, b.x, kTol);
    EXPECT_NEAR(a.y, b.y, kTol);
    EXPECT_NEAR(a.z, b.z, kTol);
}

} // namespace math_test
