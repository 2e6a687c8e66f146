#include "devices/fusion/imu_impl_kalman.hpp"

#include "devices/fusion/imu_impl_math.hpp"

#include <cmath>

namespace QTX::imu {

void impl_scalar_kf_init(impl_scalar_kf_t* kf) {
    *kf = {0.0, 0.0, 1.0, 1.0, 1.0};
}

double impl_scalar_kf_step(impl_scalar_kf_t* kf) {
    kf->p = kf->p + kf->q;
    const double s = kf->p + kf->r;
    if (std::fabs(s) > kEpsilon) {
        const double k = kf->p / s;
        kf->p = kf->p * (1.0 - k);
        kf->x = kf->x + k * (kf->z - kf->x);
    } else {
        kf->p = 0.0;
        kf->x = kf->z;
    }
    return kf->x;
}

void impl_signal_insert(impl_signal_t* s, double value) {
    s->count = s->count + 1;
    const double d = value - s->mean;
    s->mean = s->mean + d / s->count;
    s->m2 = s->m2 + (d - d / s->count) * d;
}

void impl_signal_erase(impl_signal_t* s, double value) {
    if (s->count < 2) {
        *s = {0.0, 0.0, 0};
        return;
    }
    const double n = s->count;
    const double old_mean = s->mean;
    s->mean = (n * old_mean - value) / (n - 1.0);
    s->m2 = s->m2 - (value - old_mean) * (value - s->mean);
    s->count = s->count - 1;
}

double impl_signal_mean(const impl_signal_t* s) {
    return s->mean;
}

double impl_signal_var(const impl_signal_t* s) {
    if (s->count < 2) {
        return 0.0;
    }
    // Erasing from the sliding window can leave m2 a rounding error below zero; a variance is
    // never negative, and its square root must not become NaN.
    return maximum(s->m2 / s->count, 0.0);
}

double impl_signal_std(const impl_signal_t* s) {
    return square_root(impl_signal_var(s));
}

void impl_signal_history(impl_signal_t* s, double (*history)[kHistoryLength], const double* values,
                         int k, std::uint32_t index) {
    const std::uint32_t slot = index % kHistoryLength;
    for (int j = 0; j < k; ++j) {
        const double old = history[j][slot];
        history[j][slot] = values[j];
        impl_signal_insert(&s[j], values[j]);
        if (s[j].count > kHistoryLength) {
            impl_signal_erase(&s[j], old);
        }
    }
}

} // namespace QTX::imu
