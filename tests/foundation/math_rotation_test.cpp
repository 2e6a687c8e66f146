/*
 * Checks the rotation conventions against values known by hand and against matrices built here
 * from single-axis turns. axis_matrix and diag supply input matrices, apply turns a vector by one,
 * and the expect helpers compare the results. Since axis_matrix is separate from the library's
 * conversion, agreement between them pins both the signs and the sequence of turns. The Euler
 * tests then run angles through a matrix and a quaternion and back, so a failure there can also
 * come from the earlier conversions.
 */
#include "foundation/math_euler.hpp"
#include "foundation/math_expect.hpp"
#include "foundation/math_quaternion.hpp"
#include "foundation/math_rotation_matrix.hpp"
#include "foundation/math_transformation.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

using QTX::math::matrix3;
using quat = QTX::math::quaternion<double>;
using vec = QTX::math::vector<double>;
using euler = QTX::math::euler<double>;

namespace {

using namespace math_test;

constexpr double kPi = std::numbers::pi;

// Treats v as a column on the right of m, so in a matrix product the right-hand factor acts on the
// vector first.
vec apply(const matrix3<double>& m, const vec& v) {
    return {m(0, 0) * v.x + m(0, 1) * v.y + m(0, 2) * v.z,
            m(1, 0) * v.x + m(1, 1) * v.y + m(1, 2) * v.z,
            m(2, 0) * v.x + m(2, 1) * v.y + m(2, 2) * v.z};
}

// The elementary rotation about one axis (0 x, 1 y, 2 z), written out independently of
// euler_to_matrix.
matrix3<double> axis_matrix(int axis, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    matrix3<double> m = boost::numeric::ublas::identity_matrix<double>(3);
    // a and b are the two axes that follow the given one cyclically, which lets one sign pattern
    // serve all three. Axis 1 gives a = 2 and b = 0, so -s lands in m(2, 0) and s in m(0, 2),
    // turning z towards x.
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    m(a, a) = c;
    m(a, b) = -s;
    m(b, a) = s;
    m(b, b) = c;
    return m;
}

matrix3<double> diag(double a, double b, double c) {
    // The zero matrix fills the six off-diagonal cells, which the assignments below never touch.
    matrix3<double> m = boost::numeric::ublas::zero_matrix<double>(3, 3);
    m(0, 0) = a;
    m(1, 1) = b;
    m(2, 2) = c;
    return m;
}

} // namespace

TEST(Quaternion, ProductFollowsHamiltonRules) {
    const quat i{0, 1, 0, 0}, j{0, 0, 1, 0}, k{0, 0, 0, 1};
    // Exact comparison is fine here: products and sums of 0, 1 and 0.5 have no rounding in binary.
    EXPECT_EQ(i * j, k);
    EXPECT_EQ(j * i, (quat{0, 0, 0, -1}));
    EXPECT_EQ(i * i, (quat{-1, 0, 0, 0}));
    const quat q{0.5, 0.5, -0.5, 0.5};
    EXPECT_EQ(q * quat{}, q);
    // The squares of q add up to 4 · 0.25 = 1, so its conjugate is also its inverse and the
    // product is the identity.
    expect_quat_near(q * QTX::math::conj(q), quat{});
}

TEST(Quaternion, RotateTurnsVectorsTheRightWay) {
    // Quaternions hold half the angle: a quarter turn needs cos and sin of π/4, both equal to
    // √0.5.
    const double h = std::sqrt(0.5);
    // A quarter turn about z takes x to y; about x takes y to z.
    expect_vec_near(QTX::math::rotate(quat{h, 0, 0, h}, vec{1, 0, 0}), vec{0, 1, 0});
    expect_vec_near(QTX::math::rotate(quat{h, h, 0, 0}, vec{0, 1, 0}), vec{0, 0, 1});
    // p·q applies q first.
    const quat about_z{h, 0, 0, h}, about_x{h, h, 0, 0};
    // x goes to y about z, then y goes to z about x. Applied the other way round, x would stay put
    // first and end at y.
    expect_vec_near(QTX::math::rotate(about_x * about_z, vec{1, 0, 0}), vec{0, 0, 1});
}

TEST(Quaternion, HeadingKeepsTheTurnAboutY) {
    const double a = 0.4;
    const quat about_y{std::cos(a), 0, std::sin(a), 0};
    const quat tilt{std::cos(0.3), std::sin(0.3), 0, 0};
    expect_quat_near(QTX::math::heading(about_y), about_y);
    // The product has non-zero x and z, and its w² + y² is only cos²(0.3), about 0.913. The checks
    // below therefore need x and z dropped and the remainder scaled back to unit length.
    const auto h = QTX::math::heading(about_y * tilt);
    EXPECT_EQ(h.x, 0.0);
    EXPECT_EQ(h.z, 0.0);
    EXPECT_NEAR(h.w * h.w + h.y * h.y, 1.0, kTol);
    // A half turn about an axis in the x-z plane has no heading.
    EXPECT_EQ(QTX::math::heading(quat{0, 1, 0, 0}), quat{});
    EXPECT_EQ(QTX::math::heading(quat{0, 0.6, 0, 0.8}), quat{});
    // Here w and y are rounding noise. Scaling them up to unit length would invent a quarter turn
    // about y, so the identity is expected, as for exact zeros.
    EXPECT_EQ(QTX::math::heading(quat{1e-16, 1, 1e-16, 0}), quat{});
}

TEST(Transformation, DefaultIsIdentityAndEqualityIsExact) {
    const QTX::math::transformation<double> t;
    EXPECT_EQ(t.rotation, quat{});
    EXPECT_EQ(t.translation, vec{});
    auto u = t;
    u.translation.z = std::nan("");
    EXPECT_FALSE(u == t);
    // NaN is unequal to itself, so even an object compared with itself must differ; a shortcut on
    // equal addresses would break this.
    EXPECT_FALSE(u == u);
}

TEST(EulerToMatrix, KnownQuarterTurns) {
    expect_vec_near(apply(QTX::math::euler_to_matrix(vec{0, 0, kPi / 2}), vec{1, 0, 0}),
                    vec{0, 1, 0});
    expect_vec_near(apply(QTX::math::euler_to_matrix(vec{kPi / 2, 0, 0}), vec{0, 1, 0}),
                    vec{0, 0, 1});
    // The vector's components are the angles about x, y and z. A positive turn about y takes z to
    // x, in the same cyclic sense as the other two.
    expect_vec_near(apply(QTX::math::euler_to_matrix(vec{0, kPi / 2, 0}), vec{0, 0, 1}),
                    vec{1, 0, 0});
}

TEST(EulerToMatrix, TurnsAboutXThenYThenZ) {
    const vec angles{0.3, -0.7, 1.9};
    const auto m = QTX::math::euler_to_matrix(angles);
    // The rightmost factor turns first, so x is innermost. The inner product is stored in a
    // matrix3 because uBLAS products are lazy expressions and nesting them needs a temporary.
    // Three different non-zero angles make a wrong sequence show up in the result.
    const matrix3<double> expected = boost::numeric::ublas::prod(
        axis_matrix(2, angles.z), matrix3<double>(boost::numeric::ublas::prod(
                                      axis_matrix(1, angles.y), axis_matrix(0, angles.x))));
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(m(r, c), expected(r, c), kTol) << r << "," << c;
        }
    }
}

TEST(MatrixToQuaternion, EveryBranch) {
    const double h = std::sqrt(0.5);
    // Swaps x and y and negates z, which is a half turn about the diagonal between x and y.
    matrix3<double> swap_xy = diag(0, 0, -1);
    swap_xy(0, 1) = 1;
    swap_xy(1, 0) = 1;
    struct Case {
        const char* what;
        matrix3<double> m;
        quat expected;
    };
    // All but the identity have trace -1, so 4w² = 1 + trace = 0 and nothing can be derived by
    // dividing by w. The largest diagonal element has to lead instead: for swap_xy, 4x² = 1 + 0 -
    // 0 + 1 = 2 gives x = h, and y = (1 + 1) / 4h = h. A half turn has two valid signs; the
    // positive one is expected.
    const Case cases[] = {
        {"identity", diag(1, 1, 1), quat{1, 0, 0, 0}},
        {"half turn about z", diag(-1, -1, 1), quat{0, 0, 0, 1}},
        {"half turn about x", diag(1, -1, -1), quat{0, 1, 0, 0}},
        {"half turn about y", diag(-1, 1, -1), quat{0, 0, 1, 0}},
        // m00 and m11 tie: the lower index is taken.
        {"half turn about x+y", swap_xy, quat{0, h, h, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_quat_near(QTX::math::matrix_to_quaternion(c.m), c.expected);
    }
}

TEST(RotationOrder, NamesInSettingOrder) {
    // The spelling matters beyond display: the round-trip test below works out its axes from these
    // letters.
    EXPECT_EQ(QTX::math::kRotationOrderName[euler::xyz], "xyz");
    EXPECT_EQ(QTX::math::kRotationOrderName[euler::yzx], "yzx");
    EXPECT_EQ(QTX::math::kRotationOrderName[euler::zxy], "zxy");
    EXPECT_EQ(QTX::math::kRotationOrderName[euler::xzy], "xzy");
    EXPECT_EQ(QTX::math::kRotationOrderName[euler::yxz], "yxz");
    EXPECT_EQ(QTX::math::kRotationOrderName[euler::zyx], "zyx");
    const euler e;
    EXPECT_EQ(e.order, euler::xyz);
    EXPECT_EQ(e.angles, (std::array<double, 3>{0, 0, 0}));
}

// For every order: turn about its first, middle and last axis in that sequence, take the
// matrix's quaternion, and read the same angles back out of it.
TEST(QuaternionToEuler, RoundTripThroughMatrixForEveryOrder) {
    // First, middle and last angle; the middle one stays inside ±π/2, where angles are unique.
    const std::array<double, 3> angle_sets[] = {
        {0.3, -0.5, 1.1}, {2.5, 0.4, -2.0}, {-3.0, 1.2, 2.9}, {0.0, 0.0, 0.0}};
    for (int order = 0; order < 6; ++order) {
        const auto name = QTX::math::kRotationOrderName[order];
        // The letters are consecutive, so subtracting 'x' gives the axis index: "yzx" yields p =
        // 1, q = 2, r = 0.
        const int p = name[0] - 'x', q = name[1] - 'x', r = name[2] - 'x';
        for (const auto& set : angle_sets) {
            std::array<double, 3> angles{};
            // Angles are stored by axis, not by turn sequence. For "yzx" the set {0.3, -0.5, 1.1}
            // becomes {1.1, 0.3, -0.5}.
            angles[p] = set[0];
            angles[q] = set[1];
            angles[r] = set[2];
            SCOPED_TRACE(std::string(name) + " " + ::testing::PrintToString(angles));
            const matrix3<double> m = boost::numeric::ublas::prod(
                axis_matrix(r, angles[r]),
                matrix3<double>(boost::numeric::ublas::prod(axis_matrix(q, angles[q]),
                                                            axis_matrix(p, angles[p]))));
            const quat rotation = QTX::math::matrix_to_quaternion(m);
            EXPECT_NEAR(rotation.w * rotation.w + rotation.x * rotation.x +
                            rotation.y * rotation.y + rotation.z * rotation.z,
                        1.0, kTol);
            // Comparing the effect on a vector works for either sign of the quaternion, unlike
            // comparing components.
            expect_vec_near(QTX::math::rotate(rotation, vec{0.2, -1, 3}), apply(m, {0.2, -1, 3}));
            const auto back = QTX::math::quaternion_to_euler(order, rotation);
            for (int axis = 0; axis < 3; ++axis) {
                // The first and last angles lie within ±π, so they come back without a wrap by 2π.
                // The tolerance is wider than kTol, leaving room for rounding across the whole
                // chain.
                EXPECT_NEAR(back[axis], angles[axis], 1e-9) << "axis " << axis;
            }
        }
    }
}

TEST(QuaternionToEuler, EulerMatrixIsTheXyzOrder) {
    const vec angles{-0.4, 0.9, 2.2};
    // Ties euler_to_matrix to the xyz order: changing the turn sequence of only one of them breaks
    // this test.
    const auto back = QTX::math::quaternion_to_euler(
        euler::xyz, QTX::math::matrix_to_quaternion(QTX::math::euler_to_matrix(angles)));
    EXPECT_NEAR(back[0], angles.x, 1e-12);
    EXPECT_NEAR(back[1], angles.y, 1e-12);
    EXPECT_NEAR(back[2], angles.z, 1e-12);
}

// With the middle axis at a quarter turn, the first and last turns act about the same line, so
// many angle pairs describe one rotation. The last angle is expected to be exactly zero.
TEST(QuaternionToEuler, GimbalLockPutsTheTurnOnTheFirstAxis) {
    // A quarter turn about y with a turn about x: xyz locks (middle axis y).
    const double h = std::sqrt(0.5);
    const quat pitch_up{h, 0, h, 0};
    // In double, 2 · h · h rounds to slightly more than 1, where a bare asin would return NaN
    // instead of π/2.
    const auto a = QTX::math::quaternion_to_euler(euler::xyz, pitch_up);
    EXPECT_DOUBLE_EQ(a[1], kPi / 2);
    EXPECT_DOUBLE_EQ(a[0], 0.0);
    EXPECT_EQ(a[2], 0.0);

    const quat pitch_down{h, 0, -h, 0};
    const auto b = QTX::math::quaternion_to_euler(euler::xyz, pitch_down);
    EXPECT_DOUBLE_EQ(b[1], -kPi / 2);

    const quat with_roll = pitch_up * quat{std::cos(0.2), std::sin(0.2), 0, 0};
    const auto c = QTX::math::quaternion_to_euler(euler::xyz, with_roll);
    EXPECT_DOUBLE_EQ(c[1], kPi / 2);
    EXPECT_NEAR(c[0], std::atan2(with_roll.x, with_roll.w), 1e-15);
    EXPECT_EQ(c[2], 0.0);
}

TEST(QuaternionToEuler, UnknownOrderReadsAsXyz) {
    const quat q = QTX::math::matrix_to_quaternion(QTX::math::euler_to_matrix(vec{0.1, 0.2, 0.3}));
    // One number above and one below the valid orders, since either would be out of range as a
    // table index.
    EXPECT_EQ(QTX::math::quaternion_to_euler(9, q), QTX::math::quaternion_to_euler(0, q));
    EXPECT_EQ(QTX::math::quaternion_to_euler(-1, q), QTX::math::quaternion_to_euler(0, q));
}
