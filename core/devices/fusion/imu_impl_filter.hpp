#pragma once

#include "devices/fusion/imu_impl_constants.hpp"
#include "devices/fusion/imu_impl_ief.hpp"
#include "devices/fusion/imu_impl_kalman.hpp"

#include <cstdint>

// One sensor node's orientation filter. Per sample it takes the calibrated accelerometer,
// magnetometer and gyroscope triples and produces the orientation quaternion, optionally its
// rate of change, the linear acceleration and an error figure. The algorithm follows the enabled
// sensors (flags & 7): all three run the orientation error filter with gyroscope integration,
// accelerometer and gyroscope the inertial error filter, accelerometer and magnetometer the
// orientation error filter alone, the gyroscope alone strapdown integration, the accelerometer
// alone the attitude from gravity.
//
// Frame: the orientation rotates vectors from the sensor frame into the reference frame, whose
// gravity reference defaults to (0, 1, 0) and whose magnetic reference is given as north, down,
// east.
namespace QTX::imu {

struct imu_state_t {
    double q[4];          // orientation (w, x, y, z)
    double dq[4];         // rate of change of q in the last step, per second
    double g_ref[4];      // (0, g): unit gravity reference direction
    double m_ref[4];      // (0, m): unit horizontal magnetic reference direction
    double linear_acc[3]; // reference frame, in units of the gravity reference magnitude
    double gyro_bias[3];  // in the filter's gyroscope unit
    double dt;            // seconds
    double gain;
    double bias_threshold; // degrees per second; 0 or less disables bias tracking
    double decay;          // shrinks the inertial filter's linear acceleration and noise
    double acc_scale;      // 1 / |gravity reference| as configured
    double mag_scale;      // 1 / |magnetic reference| as configured
    std::uint32_t counter; // samples processed
    std::int32_t hardware_version;
    std::int32_t flags;
    std::int32_t stride; // magnetometer stride of kFlagMagnetometerStride
    double gyro_range;   // radians per second
    impl_ief_kf_t ief;
    double error;
    impl_scalar_kf_t kf[kKfCount]; // gyro bias ×3, linear acc offset ×3, two error baselines
    impl_signal_t acc_stats[3];
    double acc_history[3][kHistoryLength];
    impl_signal_t gyro_stats[3];
    double gyro_history[3][kHistoryLength];
    impl_signal_t gain_stats[2];
    double gain_history[2][kHistoryLength];
    std::uint32_t hold;       // saturation hold counter of the adaptive gain
    double last_mag[3];       // magnetometer of the last full correction
    double saved_error;       // error figure of the last full correction
    std::uint32_t warmup;     // warm-up length L in samples
    std::uint32_t decimation; // history decimation D
};

// A fresh state with the defaults; then the references, the version-derived values and the
// scalar filters are initialised.
void impl_init(imu_state_t* state);
// Normalises the gravity reference and takes its scale; forms the inertial measurement matrix.
void impl_init_m(imu_state_t* state);
// Takes the magnetic reference's scale and keeps its unit horizontal direction.
void impl_init_n(imu_state_t* state);
// Gyroscope range by hardware version, warm-up length, decimation and stride bound.
void impl_init_version(imu_state_t* state);
void impl_init_kf(imu_state_t* state);
// -1 once the warm-up is complete, else 0.
int impl_in_warmup(const imu_state_t* state);

// One sample. input: accelerometer, magnetometer, gyroscope triples; the gyroscope triple is
// written back bias-corrected. output: q [4], then dq [4] (kFlagOutputDeltaQ), linear
// acceleration [3] (kFlagOutputLinearAcc) and the error figure [1] (kFlagOutputError); with
// kFlagInputOrientation its first four values are read as the orientation before the step.
// Returns 1 while the orientation error filter warms up, 0 on success, kResultMagnetometerOnly
// when only the magnetometer is enabled, kResultNonFinite (state untouched) for a sample holding
// NaN or infinity.
int impl_update(imu_state_t* state, double* input, double* output);

// The steps of impl_update; input is the nine working values (scaled, gyroscope in the filter's
// unit with the bias removed).
void impl_compute_strapdown(const double* input, imu_state_t* state);
void impl_acc_compute_step(const double* input, imu_state_t* state);
void impl_compute_angular_rate(const double* input, imu_state_t* state);
void impl_compute_linear_acc(const double* input, imu_state_t* state);
// out = measured − reference expressed in the sensor frame of the orientation.
void impl_compute_vector_error(const double* measured, const double* reference,
                               const double* orientation, double* out);
// r = vector part of q* ⊗ (0, v) ⊗ q: a reference-frame vector in the sensor frame.
void impl_to_sensor_frame(const double* q, const double* v, double* r);
// M (3×3) = [v]×, the matrix of the cross product: [v]×·u = v × u.
void impl_cross_matrix(const double* v, double* M);
// out = q + h·dq, normalised; the identity when it degenerates. out may be q.
void impl_advance(const double* q, const double* dq, double h, double* out);

} // namespace QTX::imu
