/*
 * Tracks attitude by integrating the gyroscope and pulling the result towards the measured gravity
 * direction. The first sample gives the starting quaternion; after that each step integrates,
 * forms the measurement z, runs the Kalman update and applies the error state as a small rotation.
 * A step ends by building H, Q and R for the next one, so the update works with matrices left by
 * the preceding sample. These and the fading linear acceleration persist in imu_state_t.
 */
#include "devices/fusion/imu_impl_ief.hpp"

#include "devices/fusion/imu_impl_filter.hpp"
#include "devices/fusion/imu_impl_math.hpp"

#include <cmath>

namespace QTX::imu {

namespace {

constexpr int kStates = 6;
constexpr int kMeasures = 3;

constexpr double kInitialNoise = 0.1;      // diagonal of Q and R at start
constexpr double kInitialCoupling = 0.001; // Q between the two error blocks at start
// Adapted noise: Q's attitude block follows the innovation covariance, R decays towards
// kMeasurementFloor / (1 − decay²).
constexpr double kInnovationGain = 10.0;
constexpr double kSecondBlockNoise = 0.1 + 0.001;
constexpr double kCouplingNoise = 0.1;
constexpr double kAttitudeNoise = 0.2;
constexpr double kMeasurementFloor = 0.1;

// Adds s to the diagonal of the n×n block of the kStates-column matrix M starting at (row, col).
void add_block_diagonal(double* M, int row, int col, int n, double s) {
    for (int i = 0; i < n; ++i) {
        M[(row + i) * kStates + col + i] += s;
    }
}

} // namespace

void impl_ief_kf_init(impl_ief_kf_t* kf) {
    *kf = impl_ief_kf_t{};
    // impl_ief_kf_step copies Q over P before reading it, so this identity lasts only until the
    // first step. H stays zero from the reset above, which makes the first gain zero, so that step
    // corrects nothing.
    midentity(kf->p, kStates, kStates);
    ms_diagonal(kf->r, kMeasures, kMeasures, kInitialNoise);
    ms_diagonal(kf->q, kStates, kStates, kInitialNoise);
    add_block_diagonal(kf->q, 0, 3, 3, kInitialCoupling);
    add_block_diagonal(kf->q, 3, 0, 3, kInitialCoupling);
}

// The copy uses a row stride of six: column 3 fills M[3..5], M[9..11] and M[15..17] and leaves the
// other block alone.
void impl_ief_form_matrix_cross(const double* v, double* M, int column) {
    double c[9];
    impl_cross_matrix(v, c);
    mm_copy(c, M + column, 3, 3, 3, kStates);
}

void impl_ief_form_matrix_h(const imu_state_t* state, const double* g, const double* a, double* H) {
    vs_zero(H, kMeasures * kStates);
    double d[3];
    vv_sub(g, a, 3, d);
    impl_ief_form_matrix_cross(d, H, 0);
    double t[3];
    vv_copy(g, t, 3);
    vs3_mult(t, state->dt);
    impl_ief_form_matrix_cross(t, H, 3);
}

// Q is rebuilt from zero, whereas R evolves from its last value: with decay 0.5, a diagonal entry
// of 0.1 becomes 0.25 · 0.1 + 0.1 = 0.125.
void impl_ief_form_matrix_qr(const double* S, imu_state_t* state) {
    impl_ief_kf_t* kf = &state->ief;
    const double dt2 = state->dt * state->dt;
    double A[9];
    vv_copy(S, A, 9);
    vs_mult(A, 9, kInnovationGain);

    vs_zero(kf->q, kStates * kStates);
    add_block_diagonal(kf->q, 3, 3, 3, kSecondBlockNoise);
    add_block_diagonal(kf->q, 0, 3, 3, kCouplingNoise * dt2);
    add_block_diagonal(kf->q, 3, 0, 3, kCouplingNoise * dt2);
    // The copy overwrites the whole attitude block, so its diagonal term must be added afterwards.
    mm_copy(A, kf->q, 3, 3, 3, kStates);
    add_block_diagonal(kf->q, 0, 0, 3, kAttitudeNoise * dt2);

    vs_mult(kf->r, kMeasures * kMeasures, state->decay * state->decay);
    for (int i = 0; i < kMeasures; ++i) {
        kf->r[i * kMeasures + i] += kMeasurementFloor;
    }
}

// The error state restarts from zero every step: the correction is applied to q at once.
void impl_ief_kf_step(impl_ief_kf_t* kf) {
    vs_zero(kf->x, kStates);
    // P is replaced by Q, not increased by it; earlier covariance survives only through the s that
    // shaped Q.
    vv_copy(kf->q, kf->p, kStates * kStates);

    double Ht[kStates * kMeasures];
    mtrans(kf->h, kMeasures, kStates, Ht);
    double HP[kMeasures * kStates];
    mmult(kf->h, kf->p, kMeasures, kStates, kStates, HP);
    double S[kMeasures * kMeasures];
    mmult(HP, Ht, kMeasures, kStates, kMeasures, S);
    vv_add(S, kf->r, kMeasures * kMeasures, S);

    double PHt[kStates * kMeasures];
    mmult(kf->p, Ht, kStates, kStates, kMeasures, PHt);
    double K[kStates * kMeasures];
    // Success leaves the inverse in S. A singular S makes the gain fall back to P·Hᵀ unscaled.
    if (minv_3x3(S) == 0) {
        mmult(PHt, S, kStates, kMeasures, kMeasures, K);
    } else {
        vv_copy(PHt, K, kStates * kMeasures);
    }

    double Hx[kMeasures];
    // With x still zero, Hx vanishes and y equals z, so the accumulating product below yields x =
    // K·z.
    mmult(kf->h, kf->x, kMeasures, kStates, 1, Hx);
    double y[kMeasures];
    vv_sub(kf->z, Hx, kMeasures, y);
    axpy_prod(K, y, kStates, kMeasures, 1, 1, kf->x);

    double KH[kStates * kStates];
    mmult(K, kf->h, kStates, kMeasures, kStates, KH);
    double I_KH[kStates * kStates];
    midentity(I_KH, kStates, kStates);
    vv_sub(I_KH, KH, kStates * kStates, I_KH);
    double P[kStates * kStates];
    mmult(I_KH, kf->p, kStates, kStates, kStates, P);
    vv_copy(P, kf->p, kStates * kStates);

    mmult(kf->h, kf->x, kMeasures, kStates, 1, kf->hx);
    mmult(kf->h, kf->p, kMeasures, kStates, kStates, HP);
    mmult(HP, Ht, kMeasures, kStates, kMeasures, kf->s);
}

void impl_ief_compute_init(const double* input, imu_state_t* state) {
    const double* g = state->g_ref + 1;
    double a[3];
    vv_copy(input, a, 3);
    normalize(a, 3);
    double f[4];
    quat(f);
    double r[3];
    vv_copy(g, r, 3);

    int k = 0;
    for (int i = 1; i < 3; ++i) {
        if (std::fabs(g[i]) > std::fabs(g[k])) {
            k = i;
        }
    }
    // Upside down: rotate onto the negated reference and add a half turn about x, rather than
    // asking for the degenerate rotation between opposite directions.
    if (a[k] < 0.0 && g[k] > 0.0) {
        vs3_mult(r, -1.0);
        const double half_turn_x[4] = {0.0, 1.0, 0.0, 0.0};
        vv_copy(half_turn_x, f, 4);
    }
    quat(state->q);
    vs_zero(state->dq, 4);
    vv3_rotate(a, r, state->q);
    if (a[1] < 0.0) {
        qmult(f, state->q, state->q);
    }
    // normalize returns 0 for a quaternion that is too short or holds NaN; the attitude then
    // starts at the identity.
    if (normalize(state->q, 4) < kEpsilon) {
        quat(state->q);
    }
}

int impl_ief_compute_step(const double* input, imu_state_t* state) {
    const double* a = input;
    const double* g = state->g_ref + 1;
    impl_ief_kf_t* kf = &state->ief;

    impl_compute_strapdown(input, state);

    double g_s[3];
    impl_to_sensor_frame(state->q, g, g_s);
    normalize(g_s, 3);
    // linear_acc still holds the previous sample's estimate; faded and turned into the sensor
    // frame, it is taken off the reading so that the remainder approximates gravity.
    vs3_mult(state->linear_acc, state->decay);
    double l_s[3];
    impl_to_sensor_frame(state->q, state->linear_acc, l_s);
    double t[3];
    vv_sub(a, l_s, 3, t);
    normalize(t, 3);
    vv_sub(t, g_s, 3, kf->z);

    impl_ief_kf_step(kf);

    // dq is reused for the correction's rate, so the earlier rate is saved and added back, making
    // the final dq cover both.
    double rate[4];
    vv_copy(state->dq, rate, 4);
    const double correction[4] = {0.0, kf->x[0], kf->x[1], kf->x[2]};
    qmult(state->q, correction, state->dq);
    vs_mult(state->dq, 4, 0.5);
    impl_advance(state->q, state->dq, state->dt, state->q);
    vv_add(rate, state->dq, 4, state->dq);

    // Gravity is predicted again from the corrected attitude, because H and the new linear
    // acceleration must match the q carried into the next sample.
    double g_c[3];
    impl_to_sensor_frame(state->q, g, g_c);
    if (normalize(g_c, 3) < kEpsilon) {
        vv_copy(g, g_c, 3);
    }
    impl_ief_form_matrix_h(state, g_c, l_s, kf->h);

    double residual[3];
    vv_sub(a, g_c, 3, residual);
    qv_rotate(state->q, residual, state->linear_acc);

    impl_ief_form_matrix_qr(kf->s, state);
    return 0;
}

} // namespace QTX::imu
