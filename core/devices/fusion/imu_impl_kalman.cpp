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
    // Erasing can leave m2 a rounding error below zero, and a variance is never negative. A
    // variance that overflowed stays NaN or infinite: the callers read that as motion, where 0
    // would read as perfectly still.
    const double var = s->m2 / s->count;
    return var < 0.0 ? 0.0 : var;
}

double impl_signal_std(const impl_signal_t* s) {
    return square_root(impl_signal_var(s));
}

namespace {

// Removing a sample subtracts its share from m2 with a rounding error of about ε times that share.
// While the share stays below this many times what is left, m2 keeps nine or more digits.
constexpr double kEraseShareMax = 1e6;

// Erases the sample that left the window; false when the running sums can no longer be trusted:
// the share taken out dwarfs what is left (a huge sample, or everything that came in while it was
// there, has gone), or a sum overflowed.
bool erase_keeps_precision(impl_signal_t* s, double value) {
    const double old_mean = s->mean;
    impl_signal_erase(s, value);
    const double share = (value - old_mean) * (value - s->mean);
    return std::isfinite(s->mean) && std::isfinite(s->m2) && share <= kEraseShareMax * s->m2;
}

} // namespace

void impl_signal_from_ring(impl_signal_t* s, const double* ring) {
    static_assert(kHistoryLength % 4 == 0, "the ring is summed four slots at a time");
    // Four partial sums: the passes are short dependency chains, and the order of the additions
    // is fixed, so every build gives the same result.
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::uint32_t i = 0; i < kHistoryLength; i += 4) {
        for (std::uint32_t l = 0; l < 4; ++l) {
            sums[l] += ring[i + l];
        }
    }
    const double mean = ((sums[0] + sums[1]) + (sums[2] + sums[3])) / kHistoryLength;
    double squares[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::uint32_t i = 0; i < kHistoryLength; i += 4) {
        for (std::uint32_t l = 0; l < 4; ++l) {
            const double d = ring[i + l] - mean;
            squares[l] += d * d;
        }
    }
    *s = {mean, (squares[0] + squares[1]) + (squares[2] + squares[3]), kHistoryLength};
}

void impl_signal_history(impl_signal_t* s, double (*history)[kHistoryLength], const double* values,
                         int k, std::uint32_t index) {
    const std::uint32_t slot = index % kHistoryLength;
    for (int j = 0; j < k; ++j) {
        const double old = history[j][slot];
        history[j][slot] = values[j];
        impl_signal_insert(&s[j], values[j]);
        if (s[j].count > kHistoryLength && !erase_keeps_precision(&s[j], old)) {
            impl_signal_from_ring(&s[j], history[j]);
        }
    }
}

} // namespace QTX::imu
