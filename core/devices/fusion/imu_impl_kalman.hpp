#pragma once

#include "devices/fusion/imu_impl_constants.hpp"

#include <cstdint>

// A one-dimensional Kalman filter that smooths one scalar signal, and running statistics over a
// sliding window of the last kHistoryLength samples of a signal.
namespace QTX::imu {

struct impl_scalar_kf_t {
    double x; // estimate
    double z; // measurement of the next step, stored by the caller
    double p; // error variance of the estimate
    double q; // process noise per step
    double r; // measurement noise
};

// Mean and Welford's sum of squared deviations of the samples in a window.
struct impl_signal_t {
    double mean;
    double m2;
    std::uint32_t count;
};

// x = 0, z = 0, p = q = r = 1; callers then set q and r.
void impl_scalar_kf_init(impl_scalar_kf_t* kf);
// One predict-and-update step with the measurement in z; returns the new estimate.
double impl_scalar_kf_step(impl_scalar_kf_t* kf);

void impl_signal_insert(impl_signal_t* s, double value);
// Removes a sample inserted earlier.
void impl_signal_erase(impl_signal_t* s, double value);
double impl_signal_mean(const impl_signal_t* s);
// Population variance, never negative; 0 below two samples.
double impl_signal_var(const impl_signal_t* s);
double impl_signal_std(const impl_signal_t* s);
// The statistics of a full ring of kHistoryLength samples, computed afresh.
void impl_signal_from_ring(impl_signal_t* s, const double* ring);
// Enters values[j] into row j of the history ring (slot index mod kHistoryLength) and into s[j],
// dropping the value it displaces once the window is full, for each of the k signals. When that
// drop would leave the running sums imprecise, s[j] is computed afresh from the ring, so a huge
// sample is gone from the statistics as soon as it leaves the ring.
void impl_signal_history(impl_signal_t* s, double (*history)[kHistoryLength], const double* values,
                         int k, std::uint32_t index);

} // namespace QTX::imu
