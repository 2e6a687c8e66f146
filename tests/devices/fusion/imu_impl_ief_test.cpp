/*
 * Drives the inertial filter at two levels. The first tests fill a bare filter by hand and run one
 * step, so that the gain arithmetic is checked with small numbers. The later ones build a whole
 * state from the fixture and call the functions that form H, Q and R, or the complete step on nine
 * scaled inputs. Init comes first in each case, because the tests then overwrite only some of the
 * matrices.
 */
#include "devices/fusion/imu_impl_fixture.hpp"
#include "devices/fusion/imu_impl_ief.hpp"

#include <gtest/gtest.h>

using namespace imu_fixture;

TEST(ImuInertialKf, StepComputedByHand) {
    // H = [I | 0], Q = 0.1·I, R = 0.1·I: S' = 0.2·I, K = [0.5·I; 0], x = K·z, P's attitude block
    // halves.
    impl_ief_kf_t kf;
    impl_ief_kf_init(&kf);
    ms_diagonal(kf.q, 6, 6, 0.1);
    vs_zero(kf.h, 18);
    for (int i = 0; i < 3; ++i) {
        kf.h[i * 6 + i] = 1.0;
    }
    kf.z[0] = 0.2;
    kf.z[1] = -0.4;
    kf.z[2] = 1.0;
    impl_ief_kf_step(&kf);
    const double x[6] = {0.1, -0.2, 0.5, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(kf.x[i], x[i], 1e-15) << i;
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(kf.hx[i], x[i], 1e-15);
        // s ends as the updated P seen through H, 0.05, and not as the 0.2 from which the gain was
        // built.
        EXPECT_NEAR(kf.s[i * 3 + i], 0.05, 1e-15);
        EXPECT_NEAR(kf.p[i * 6 + i], 0.05, 1e-15);
        EXPECT_NEAR(kf.p[(i + 3) * 6 + i + 3], 0.1, 1e-15);
    }
}

TEST(ImuInertialKf, NoMeasurementMatrixNoCorrection) {
    impl_ief_kf_t kf;
    impl_ief_kf_init(&kf);
    vs_zero(kf.h, 18);
    kf.z[0] = 1.0;
    kf.z[2] = -1.0;
    // A zero H makes the gain zero for any z, so the result is compared exactly.
    impl_ief_kf_step(&kf);
    for (double x : kf.x) {
        EXPECT_EQ(x, 0.0);
    }
}

TEST(ImuInertialKf, WithoutMeasurementMatrixTheGyroscopeAloneMoves) {
    // A tilted accelerometer the filter would otherwise pull towards, and a turning gyroscope.
    imu_state_t state = make_state(0x5);
    const still_input tilted = still_at(axis_angle({1, 0, 0}, 30.0));
    double v[9] = {0, 0, 0, 0, 0, 0, 0.2, -0.1, 0.3};
    for (int i = 0; i < 3; ++i) {
        v[i] = tilted.a[i] * state.acc_scale;
    }
    vs_zero(state.ief.h, 18);
    // Copied after H is cleared and before the step, so both paths start from the same state.
    imu_state_t gyro_only = state;
    EXPECT_EQ(impl_ief_compute_step(v, &state), 0);
    impl_compute_strapdown(v, &gyro_only);
    for (double x : state.ief.x) {
        EXPECT_EQ(x, 0.0);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(state.q[i], gyro_only.q[i], 1e-15) << i;
        EXPECT_NEAR(state.dq[i], gyro_only.dq[i], 1e-15) << i;
    }
}

TEST(ImuInertialKf, MeasurementMatrixBlocks) {
    imu_state_t state = make_state(0x5, 0.02f);
    const double g[3] = {0, 1, 0};
    const double a[3] = {0.1, 0.9, -0.2};
    double H[18];
    impl_ief_form_matrix_h(&state, g, a, H);
    // H·(u, w) = (g − a) × u + (dt·g) × w.
    const double u[6] = {0.3, -0.5, 0.7, 1.0, 2.0, -1.0};
    double hu[3];
    mmult(H, u, 3, 6, 1, hu);
    const double d[3] = {-0.1, 0.1, 0.2};
    // Read back from the state because 0.02f differs from 0.02 by far more than the 1e-15
    // tolerance.
    const double dtg[3] = {0, state.dt, 0};
    double c1[3];
    double c2[3];
    v3_cross(d, u, c1);
    v3_cross(dtg, u + 3, c2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(hu[i], c1[i] + c2[i], 1e-15);
    }
}

TEST(ImuInertialKf, NoiseAdaptsToTheInnovation) {
    imu_state_t state = make_state(0x5);
    const double S[9] = {1, 0.5, 0, 0.5, 2, 0, 0, 0, 3};
    // The limit 0.1 / 0.75 is the fixed point of r = 0.25·r + 0.1, whose error shrinks fourfold
    // each round; 60 rounds put it far below 1e-12.
    for (int i = 0; i < 60; ++i) {
        impl_ief_form_matrix_qr(S, &state);
    }
    // R tends to 0.1 / (1 − 0.5²), whatever S.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(state.ief.r[i * 3 + j], i == j ? 0.1 / 0.75 : 0.0, 1e-12);
        }
    }
    const double dt2 = state.dt * state.dt;
    // The attitude block is 10·S with 0.2·dt² added on the diagonal: 10·1 here and 10·0.5 just
    // below.
    EXPECT_NEAR(state.ief.q[0], 10.0 + 0.2 * dt2, 1e-12);
    EXPECT_NEAR(state.ief.q[1], 5.0, 1e-12);
    EXPECT_NEAR(state.ief.q[3], 0.1 * dt2, 1e-15);
    EXPECT_NEAR(state.ief.q[4 * 6 + 1], 0.1 * dt2, 1e-15);
    EXPECT_NEAR(state.ief.q[5 * 6 + 5], 0.101, 1e-15);
    EXPECT_EQ(state.ief.q[3 * 6 + 4], 0.0);
}
