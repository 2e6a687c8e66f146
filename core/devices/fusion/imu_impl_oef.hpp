#pragma once

// The filter mode for nodes with accelerometer and magnetometer (with or without gyroscope):
// a Gauss-Newton step for the small rotation that best aligns the measured gravity direction and
// the direction perpendicular to gravity and field with their references.
namespace QTX::imu {

struct imu_state_t;

// e = v − (g, g × m normalised) in the sensor frame, g and m the gravity and horizontal magnetic
// references; J (6×3, or null) = (2·[g_s]×, 2·[c_s]×) with c_s that second reference direction.
void impl_oef_compute_error(const double* v, const imu_state_t* state, double* e, double* J);
// b = Jᵀ·e, A = Jᵀ·J.
void impl_oef_form_step(const double* e, const double* J, double* A, double* b);
// b = A⁻¹·b; -1 (b unchanged) when A is singular.
int impl_oef_solve_step(const double* A, double* b);
// One sample on the nine working values; 1 while warming up, else 0.
int impl_oef_compute_step(const double* input, imu_state_t* state);

} // namespace QTX::imu
