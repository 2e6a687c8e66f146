#include "devices/fusion/imu_impl_gain.hpp"

#include "devices/fusion/imu_impl_filter.hpp"
#include "devices/fusion/imu_impl_math.hpp"

namespace QTX::imu {

namespace {

// Base gain from the gain setting: 0.1 to 1, a fifth of that for hardware after version 9.
constexpr double kBaseGainMin = 0.1;
constexpr double kBaseGainMax = 1.0;
constexpr double kBaseGainSpan = 0.9;
constexpr double kBaseGainNewHardware = 0.2;
constexpr std::int32_t kNewHardwareAfter = 9;

// Warm-up gain: (1 − counter/L)·(kWarmupGain − kWarmupGainBase·b).
constexpr double kWarmupGain = 0.5;
constexpr double kWarmupGainBase = 0.1;

// The baselines follow only still windows with small errors.
constexpr double kBaselineStillStd = 0.005;
constexpr double kBaselineMax = 0.1;
// Magnitudes within this of their baseline (or this small) count as undisturbed; a squared
// error above it pins the gain.
constexpr double kDisturbed = 0.1;
// The gain while pinned, before the error terms are taken off.
constexpr double kPinnedGain = 0.1;
constexpr double kSaturatedGain = 1e-6;

// f(x): a piecewise cubic falling from f(0) to f(1).
constexpr double kCurveAtZero = 0.09922752;
constexpr double kCurveAtOne = 4.210000000000585e-06;
constexpr double kCurveFloor = 1e-6;
struct cubic {
    double upper; // the piece holds below this x
    double a, b, c, d;
};
constexpr cubic kCurve[] = {
    {0.25, -5.21331997, 3.55796796, -0.93010861, 0.09922752},
    {0.5, -0.42793536, 0.61300732, -0.30261374, 0.05217206},
    {0.75, -0.03512707, 0.07666401, -0.05658573, 0.01418634},
    {1.0, -0.00288341, 0.00845552, -0.00833196, 0.00276406},
};

double base_gain(const imu_state_t* state) {
    double b = kBaseGainMin + kBaseGainSpan * state->gain;
    if (state->gain < 0.0) {
        b = kBaseGainMin;
    } else if (state->gain > 1.0) {
        b = kBaseGainMax;
    }
    if (state->hardware_version > kNewHardwareAfter) {
        b = kBaseGainNewHardware * b;
    }
    return b;
}

} // namespace

double impl_gain_curve(double x) {
    if (x <= 0.0) {
        return kCurveAtZero;
    }
    if (x >= 1.0) {
        return kCurveAtOne;
    }
    const cubic* piece = &kCurve[0];
    while (x >= piece->upper) {
        ++piece;
    }
    const double y = piece->a * x * x * x + piece->b * x * x + piece->c * x + piece->d;
    return y > 0.0 ? y : kCurveFloor;
}

int impl_oef_compute_gain(const double* v, const double* n, imu_state_t* state, double* gain,
                          double ee) {
    const double b = base_gain(state);
    if (impl_in_warmup(state) == 0) {
        const double progress =
            static_cast<double>(state->counter) / static_cast<double>(state->warmup);
        *gain = (1.0 - progress) * (kWarmupGain - kWarmupGainBase * b);
        return 0;
    }
    const double da = absolute(1.0 - n[0]);
    const double dm = absolute(1.0 - n[1]);
    const double S = da + dm;

    // The gravity direction predicted after this step's gyroscope integration.
    double qp[4];
    impl_advance(state->q, state->dq, state->dt, qp);
    double r[3];
    impl_compute_vector_error(v, state->g_ref + 1, qp, r);
    const double E = (da + v3_inner_product(r, r) + dm) / 2.0;

    const double measures[2] = {E, S};
    impl_signal_history(state->gain_stats, state->gain_history, measures, 2, state->counter);
    if (impl_signal_std(&state->gain_stats[0]) < kBaselineStillStd && E < kBaselineMax) {
        state->kf[kKfErrorBaseline].z = E;
        impl_scalar_kf_step(&state->kf[kKfErrorBaseline]);
    }
    if (impl_signal_std(&state->gain_stats[1]) < kBaselineStillStd && S < kBaselineMax) {
        state->kf[kKfMagnitudeBaseline].z = S;
        impl_scalar_kf_step(&state->kf[kKfMagnitudeBaseline]);
    }
    const double hE = minimum(state->kf[kKfErrorBaseline].x, kBaselineMax);
    const double hS = minimum(state->kf[kKfMagnitudeBaseline].x, kBaselineMax);
    const double omega = maximum(maximum(absolute(v[6]), absolute(v[7])), absolute(v[8]));

    // After a saturation the gain stays pinned until E has settled below twice its baseline.
    const bool saturated = omega >= state->gyro_range;
    const bool holding = !saturated && state->hold != 0;
    if (saturated) {
        state->hold = state->hold + 1;
    } else if (holding && 2.0 * hE > E) {
        state->hold = state->hold - 1;
    }
    const bool undisturbed = absolute(S - hS) < kDisturbed || S < kDisturbed;
    if (undisturbed) {
        if (saturated || holding) {
            *gain = b * (kPinnedGain - (E - ee - hE));
        } else if (ee > kDisturbed) {
            *gain = kPinnedGain * b;
        } else {
            *gain = b * impl_gain_curve(E - hE);
        }
    } else if (saturated || holding) {
        *gain = b * kSaturatedGain;
    } else {
        *gain = b * impl_gain_curve(E - hE);
    }
    return 0;
}

} // namespace QTX::imu
