#include "devices/fusion/imu_impl_fixture.hpp"
#include "devices/fusion/imu_impl_gain.hpp"
#include "devices/fusion/imu_impl_oef.hpp"

#include <gtest/gtest.h>

using namespace imu_fixture;

TEST(ImuGainCurve, PiecesAndEnds) {
    struct row {
        double x;
        double f;
        double tol;
    };
    const row rows[] = {
        {-3.0, 0.09922752, 0.0},
        {0.0, 0.09922752, 0.0},
        {0.1, 0.0365830, 1e-7},
        {0.25, 0.0081451, 1e-7},
        {0.5, 0.00066859, 1e-8},
        {0.75, 0.00005488, 1e-8},
        {1.0, 4.210000000000585e-06, 0.0},
        {7.0, 4.210000000000585e-06, 0.0},
    };
    for (const row& r : rows) {
        EXPECT_NEAR(impl_gain_curve(r.x), r.f, r.tol) << "x " << r.x;
    }
    // It falls over the whole interval and stays positive.
    double last = impl_gain_curve(0.0);
    for (int i = 1; i <= 1000; ++i) {
        const double f = impl_gain_curve(i / 1000.0);
        EXPECT_GT(f, 0.0);
        EXPECT_LE(f, last * 1.1) << i; // the pieces join only approximately
        last = f;
    }
}

TEST(ImuOrientationGain, FallsLinearlyOverTheWarmup) {
    struct row {
        float gain;
        int hardware_version;
        std::uint32_t counter;
        double expected;
    };
    const row rows[] = {
        {0.5f, 15, 0, 0.489},         {0.5f, 15, 50, 0.2445}, {0.5f, 15, 99, 0.00489},
        {-1.0f, 15, 0, 0.498},        {2.0f, 15, 0, 0.48},    {0.5f, 9, 0, 0.445},
        {0.0f, 10, 25, 0.75 * 0.498},
    };
    for (const row& r : rows) {
        imu_settings_t s = make_settings(0x7);
        s.gain = r.gain;
        s.hardware_version = r.hardware_version;
        imu_state_t state;
        imu_state_copy_settings(&state, &s);
        state.counter = r.counter;
        const double v[9] = {0, 1, 0, 0, 0, 1, 0, 0, 0};
        const double n[2] = {1.0, 1.0};
        double gain = -1.0;
        EXPECT_EQ(impl_oef_compute_gain(v, n, &state, &gain, 0.01), 0);
        EXPECT_NEAR(gain, r.expected, 1e-12)
            << "gain " << r.gain << " version " << r.hardware_version << " counter " << r.counter;
    }
}

// After the warm-up, at the identity with the accelerometer along gravity: the gain by magnitude
// disturbance, saturation and the hold counter (b = 0.11 for gain 0.5 on version 15).
TEST(ImuOrientationGain, FollowsDisturbanceAndSaturation) {
    const double b = 0.11;
    struct row {
        double n_acc;
        bool saturated;
        double ee;
        std::uint32_t hold;
        double gain;
        std::uint32_t hold_after;
    };
    const row rows[] = {
        {1.0, false, 0.01, 0, b * 0.09922752, 0},   // undisturbed: f(0)
        {1.0, false, 0.2, 0, 0.1 * b, 0},           // large step error
        {1.0, true, 0.01, 0, b * (0.1 + 0.01), 1},  // saturated
        {1.5, true, 0.01, 0, b * 1e-6, 1},          // saturated and disturbed
        {1.5, false, 0.01, 3, b * 1e-6, 3},         // disturbed while holding
        {1.0, false, 0.01, 3, b * (0.1 + 0.01), 3}, // holding, E not below twice its baseline
        {1.3, false, 0.01, 0, b * impl_gain_curve(0.15), 0}, // disturbed: f(E), E = 0.15
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "n " << r.n_acc << " saturated " << r.saturated << " ee "
                                        << r.ee << " hold " << r.hold);
        imu_state_t state = make_state(0x7);
        state.counter = 500;
        state.hold = r.hold;
        const double w = r.saturated ? state.gyro_range : 0.0;
        const double v[9] = {0, 1, 0, 0, 0, 1, 0, 0, w};
        const double n[2] = {r.n_acc, 1.0};
        double gain = -1.0;
        impl_oef_compute_gain(v, n, &state, &gain, r.ee);
        EXPECT_NEAR(gain, r.gain, 1e-8);
        EXPECT_EQ(state.hold, r.hold_after);
    }
}

TEST(ImuOrientationGain, HoldFallsOnceTheErrorSettles) {
    imu_state_t state = make_state(0x7);
    state.counter = 500;
    const double v[9] = {0, 1, 0, 0, 0, 1, 0, 0, 0};
    const double n[2] = {1.04, 1.0}; // E = 0.02 every sample: the baseline learns it
    double gain = 0.0;
    for (int i = 0; i < 20; ++i) {
        impl_oef_compute_gain(v, n, &state, &gain, 0.01);
        ++state.counter;
    }
    state.hold = 2;
    impl_oef_compute_gain(v, n, &state, &gain, 0.01);
    EXPECT_EQ(state.hold, 1u);
}

TEST(ImuOrientationError, WithoutGyroscopeTheWholeStepIsApplied) {
    imu_state_t state = make_state(0x13);
    const quaternion R = axis_angle({1, 1, 0}, 5.0);
    auto in = still_at(R).values();
    double out[8];
    ASSERT_EQ(impl_update(&state, in.data(), out), 1);
    // One Gauss-Newton step from 5° lands almost on R: what is left is of the order of the
    // square of the 0.087 rad it started from.
    EXPECT_LT(angle_between(out, R.data()), 0.15);
    // dq is the step divided by dt: identity + dt·dq, normalised, is the new orientation.
    double q[4] = {1, 0, 0, 0};
    vv_ode(q, out + 4, 4, q, state.dt);
    normalize(q, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(q[i], out[i], 1e-12);
    }
}

TEST(ImuOrientationError, ErrorAndJacobianInTheSensorFrame) {
    imu_state_t state = make_state(0x7);
    const quaternion R = axis_angle({0, 0, 1}, 90.0);
    vv_copy(R.data(), state.q, 4);
    // Gravity (0, 1, 0) seen from a node turned 90° about z lies along x in its frame.
    const double v[6] = {1, 0, 0, 0, 0, 0};
    double e[6];
    double J[18];
    impl_oef_compute_error(v, &state, e, J);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(e[i], 0.0, 1e-15);
    }
    // J rows 0..2 = 2·[g_s]× with g_s = (1, 0, 0).
    const double expected[9] = {0, 0, 0, 0, 0, -2, 0, 2, 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(J[i], expected[i], 1e-15) << i;
    }
    double A[9];
    double b[3];
    impl_oef_form_step(e, J, A, b);
    // The second reference g × m = (m_z, 0, −m_x) lies along (0, −m_z, −m_x) in this frame, so
    // A = Jᵀ·J = 4·(2·I − g_s·g_sᵀ − c_s·c_sᵀ) has A[1][1] = 4·(2 − m_z²).
    EXPECT_NEAR(A[4], 4.0 * (2.0 - state.m_ref[3] * state.m_ref[3]), 1e-12);
    const double singular[9] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
    double kept[3] = {1, 2, 3};
    EXPECT_EQ(impl_oef_solve_step(singular, kept), -1);
    EXPECT_EQ(kept[1], 2.0);
}

TEST(ImuOrientationError, WithGyroscopeTwiceTheGainOfTheStepIsApplied) {
    // First sample of the warm-up: gain 0.489, so 2·0.489 of the whole step p is made at once.
    const quaternion R = axis_angle({1, 1, 0}, 5.0);
    auto in = still_at(R).values();
    imu_state_t whole = make_state(0x13);
    imu_state_t blended = make_state(0x7);
    double out_whole[8];
    double out_blended[4];
    impl_update(&whole, in.data(), out_whole);
    in = still_at(R).values();
    impl_update(&blended, in.data(), out_blended);
    // The whole step's rate is p / dt.
    double expected[4] = {1, 0, 0, 0};
    vv_ode(expected, out_whole + 4, 4, expected, 2.0 * 0.489 * whole.dt);
    normalize(expected, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(out_blended[i], expected[i], 1e-12) << i;
    }
    EXPECT_LT(angle_between(out_blended, R.data()), 0.5);
}

namespace {

constexpr int kFlagsWithoutGyroscope = 0x3;
constexpr int kFlagsWithGyroscope = 0x7;
constexpr int kSettleSamples = 1500;
constexpr double kHeadingTolerance = 0.5; // degrees
const triple kVertical = {0, 1, 0};

// Feeds a still node's input for n samples; leaves the last orientation in q.
void settle(imu_state_t* state, const std::array<double, 9>& input, int n, double* q) {
    for (int i = 0; i < n; ++i) {
        auto in = input;
        impl_update(state, in.data(), q);
    }
}

// The input of a node still at q in a field whose vertical part (along gravity) and strength are
// scaled against the reference.
std::array<double, 9> still_in_field(const quaternion& q, double dip_scale, double strength) {
    const double c[4] = {q[0], -q[1], -q[2], -q[3]};
    const double g[3] = {kGravity[0], kGravity[1], kGravity[2]};
    const double m[3] = {strength * kField[0], strength * dip_scale * kField[1],
                         strength * kField[2]};
    std::array<double, 9> in{};
    qv_rotate(c, g, in.data());
    qv_rotate(c, m, in.data() + 3);
    return in;
}

} // namespace

// A node reading exactly the references is at the identity, wherever the filter starts.
TEST(ImuOrientationHeading, ReferenceReadingsConvergeToTheIdentity) {
    const quaternion starts[] = {
        axis_angle({1, 0, 0}, 60.0),
        axis_angle({1, 1, 1}, 120.0),
        axis_angle(kVertical, 170.0),
    };
    const quaternion identity = {1, 0, 0, 0};
    for (int flags : {kFlagsWithoutGyroscope, kFlagsWithGyroscope}) {
        for (const quaternion& start : starts) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " start " << start[0] << ","
                                            << start[1] << "," << start[2] << "," << start[3]);
            imu_state_t state = make_state(flags);
            vv_copy(start.data(), state.q, 4);
            double q[4];
            settle(&state, still_at(identity).values(), kSettleSamples, q);
            EXPECT_LT(angle_between(q, identity.data()), kHeadingTolerance);
        }
    }
}

// A node turned about the vertical settles at that turn, not a quarter turn beside it.
TEST(ImuOrientationHeading, TurnAboutTheVerticalIsHeld) {
    for (int flags : {kFlagsWithoutGyroscope, kFlagsWithGyroscope}) {
        for (double psi : {0.0, 45.0, 90.0, 180.0, -135.0}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " psi " << psi);
            const quaternion R = axis_angle(kVertical, psi);
            imu_state_t state = make_state(flags);
            double q[4];
            settle(&state, still_at(R).values(), kSettleSamples, q);
            EXPECT_LT(angle_between(q, R.data()), kHeadingTolerance);
        }
    }
}

// The dip and strength of the local field leave the heading alone: without the gyroscope every
// step is the one the reference field gives; with it only the gain differs.
TEST(ImuOrientationHeading, FieldDipAndStrengthChangeOnlyTheGain) {
    struct field {
        double dip_scale;
        double strength;
    };
    const field fields[] = {{2.0, 1.0}, {0.3, 1.0}, {1.0, 1.5}, {1.0, 0.6}, {0.5, 1.3}};
    for (double psi : {45.0, -135.0}) {
        const quaternion R = axis_angle(kVertical, psi);
        for (const field& f : fields) {
            SCOPED_TRACE(testing::Message() << "psi " << psi << " dip scale " << f.dip_scale
                                            << " strength " << f.strength);
            imu_state_t reference = make_state(kFlagsWithoutGyroscope);
            imu_state_t local = make_state(kFlagsWithoutGyroscope);
            for (int i = 0; i < 200; ++i) {
                auto in_reference = still_in_field(R, 1.0, 1.0);
                auto in_local = still_in_field(R, f.dip_scale, f.strength);
                double q_reference[4];
                double q_local[4];
                impl_update(&reference, in_reference.data(), q_reference);
                impl_update(&local, in_local.data(), q_local);
                for (int k = 0; k < 4; ++k) {
                    ASSERT_NEAR(q_local[k], q_reference[k], 1e-9) << "sample " << i;
                }
            }
            imu_state_t gyro = make_state(kFlagsWithGyroscope);
            double q[4];
            settle(&gyro, still_in_field(R, f.dip_scale, f.strength), kSettleSamples, q);
            EXPECT_LT(angle_between(q, R.data()), kHeadingTolerance);
        }
    }
}
