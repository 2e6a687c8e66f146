#pragma once

// The filter mode for nodes with accelerometer and gyroscope but no magnetometer: gyroscope
// integration corrected by a six-state error Kalman filter whose measurement is the difference
// between the measured and the predicted gravity direction.
namespace QTX::imu {

struct imu_state_t;

// Matrices row-major. 120 doubles.
struct impl_ief_kf_t {
    double x[6];  // error state: attitude correction, then the block coupled through dt·g
    double hx[3]; // H·x after the last update
    double z[3];  // measurement of the next step
    double h[18]; // measurement matrix H, 3×6
    double p[36]; // error covariance P
    double q[36]; // process noise Q
    double r[9];  // measurement noise R
    double s[9];  // H·P·Hᵀ after the last update, without R
};
static_assert(sizeof(impl_ief_kf_t) == 120 * sizeof(double), "a record of 120 doubles, no padding");

// P = I, R = 0.1·I, Q = 0.1·I with couplings 0.001 between the two blocks.
void impl_ief_kf_init(impl_ief_kf_t* kf);
// Writes [v]× into the 3×3 block of the 3×6 matrix M starting at the given column.
void impl_ief_form_matrix_cross(const double* v, double* M, int column);
// H = ([g − a]×, [dt·g]×).
void impl_ief_form_matrix_h(const imu_state_t* state, const double* g, const double* a, double* H);
// The next step's Q and R from the last innovation covariance S = H·P·Hᵀ.
void impl_ief_form_matrix_qr(const double* S, imu_state_t* state);
void impl_ief_kf_step(impl_ief_kf_t* kf);
// The attitude from the first accelerometer sample (input: the filter's nine working values).
void impl_ief_compute_init(const double* input, imu_state_t* state);
// One sample; always 0.
int impl_ief_compute_step(const double* input, imu_state_t* state);

} // namespace QTX::imu
