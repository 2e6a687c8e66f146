#include "devices/fusion/imu_impl_oef.hpp"

#include "devices/fusion/imu_impl_filter.hpp"
#include "devices/fusion/imu_impl_gain.hpp"
#include "devices/fusion/imu_impl_math.hpp"

namespace QTX::imu {

namespace {

// Writes 2·[v]× into three rows of a 3-column matrix.
void scaled_cross_rows(const double* v, double* rows) {
    impl_cross_matrix(v, rows);
    vs_mult(rows, 9, 2.0);
}

// Applies the Gauss-Newton step delta: whole without the gyroscope, else blended into the
// gyroscope integration with the adaptive gain (2·gain·delta per sample).
void apply_correction(const double* v, const double* n, const double* delta, double ee,
                      imu_state_t* state) {
    const double k = state->dt > kEpsilon ? 1.0 / state->dt : 0.0;
    const double pure[4] = {0.0, delta[0], delta[1], delta[2]};
    double p[4];
    qmult(state->q, pure, p);
    if ((state->flags & kFlagGyroscope) == 0) {
        vv_copy(p, state->dq, 4);
        vs_mult(state->dq, 4, k);
        impl_advance(state->q, p, 1.0, state->q);
        return;
    }
    const double w[4] = {0.0, v[6], v[7], v[8]};
    qmult(state->q, w, state->dq);
    vs_mult(state->dq, 4, 0.5);
    double gain = 0.0;
    impl_oef_compute_gain(v, n, state, &gain, ee);
    vv_ode(state->dq, p, 4, state->dq, 2.0 * k * gain);
    impl_advance(state->q, state->dq, state->dt, state->q);
}

} // namespace

void impl_oef_compute_error(const double* v, const imu_state_t* state, double* e, double* J) {
    double g_s[3];
    double m_s[3];
    impl_to_sensor_frame(state->q, state->g_ref + 1, g_s);
    impl_to_sensor_frame(state->q, state->m_ref + 1, m_s);
    // The second measured direction is a × m, so its reference is g × m formed the same way; a
    // rotation keeps cross products, so forming it in the sensor frame costs one rotation less.
    double c_s[3];
    v3_cross(g_s, m_s, c_s);
    v3_normalize(c_s);
    vv_sub(v, g_s, 3, e);
    vv_sub(v + 3, c_s, 3, e + 3);
    if (J != nullptr) {
        scaled_cross_rows(g_s, J);
        scaled_cross_rows(c_s, J + 9);
    }
}

void impl_oef_form_step(const double* e, const double* J, double* A, double* b) {
    double Jt[18];
    mtrans(J, 6, 3, Jt);
    mmult(Jt, e, 3, 6, 1, b);
    mmult(Jt, J, 3, 6, 3, A);
}

int impl_oef_solve_step(const double* A, double* b) {
    double delta[3];
    if (solve_3x3(A, b, delta) != 0) {
        return -1;
    }
    vv_copy(delta, b, 3);
    return 0;
}

int impl_oef_compute_step(const double* input, imu_state_t* state) {
    double v[9];
    vv_copy(input, v, 9);
    // Squared magnitudes: 1 for an undisturbed still node, the inputs being scaled by the
    // references' magnitudes.
    double n[2];
    n[0] = v3_normalize(v);
    n[1] = v3_normalize(v + 3);
    // The direction perpendicular to gravity and field: it holds the heading whatever the
    // field's dip and strength.
    double c[3];
    v3_cross(v, v + 3, c);
    v3_normalize(c);
    vv_copy(c, v + 3, 3);

    double e[6];
    double J[18];
    impl_oef_compute_error(v, state, e, J);
    const double ee = inner_product(e, e, 6);
    double delta[3];
    bool corrected = false;
    if (ee > kEpsilon) {
        double A[9];
        impl_oef_form_step(e, J, A, delta);
        corrected = impl_oef_solve_step(A, delta) == 0;
    }
    if (corrected) {
        apply_correction(v, n, delta, ee, state);
    } else {
        // The orientation stays as it is this sample, so its rate of change is zero; the last
        // step's rate would otherwise report a still node as turning.
        vs_zero(state->dq, 4);
    }
    if (impl_in_warmup(state) == 0) {
        return kResultWarmup;
    }
    if ((state->flags & kFlagOutputError) != 0) {
        state->error = absolute(1.0 - n[1]);
    }
    return 0;
}

} // namespace QTX::imu
