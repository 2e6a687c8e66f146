#pragma once

// The blending gain of the orientation error filter with gyroscope: it falls linearly over the
// warm-up, then follows how far the sensor magnitudes and the gravity direction stray from their
// baselines, and stays tiny while the gyroscope saturates.
namespace QTX::imu {

struct imu_state_t;

// v: the unit accelerometer direction, the unit cross direction and the gyroscope (radians per
// second); n: the squared magnitudes of the scaled accelerometer and magnetometer; ee: the squared
// error of this step. Always 0.
int impl_oef_compute_gain(const double* v, const double* n, imu_state_t* state, double* gain,
                          double ee);
// The falling gain curve of a disturbance x above the baseline.
double impl_gain_curve(double x);

} // namespace QTX::imu
