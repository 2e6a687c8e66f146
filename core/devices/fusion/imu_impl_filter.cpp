/*
 * Turns one reading of the enabled sensors into an orientation quaternion and keeps the state that
 * carries over to the next reading. impl_init prepares the state once; impl_update then checks and
 * scales a sample, enters it in the windows, removes the gyroscope bias, runs the algorithm chosen
 * by the sensor flags and writes the outputs. The steps communicate through imu_state_t: the
 * windows feed the stillness tests, and the counter decides warm-up, ring position and
 * first-sample set-up. The counter moves last, so that all steps of one sample see the same value.
 */
#include "devices/fusion/imu_impl_filter.hpp"

#include "devices/fusion/imu_impl_math.hpp"
#include "devices/fusion/imu_impl_oef.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace QTX::imu {

namespace {

// Gyroscope measuring ranges by hardware version, degrees per second.
constexpr double kGyroRangeV13 = 4000.0; // 13 and later
constexpr double kGyroRangeV11 = 1950.0; // 11 and 12
constexpr double kGyroRangeV10 = 2000.0;
constexpr double kGyroRangeV9 = 500.0; // 9 and earlier

// Below this counter the history ring index is the counter itself.
constexpr std::uint32_t kHistoryIndexLimit = 0x80000000u;

bool all_finite(const double* v, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

bool has(const imu_state_t* state, std::int32_t flag) {
    return (state->flags & flag) != 0;
}

// A sample that would carry NaN or infinity into q, the estimators or the windows is refused as a
// whole, so one corrupt reading cannot poison the node's filter for good.
bool sample_is_finite(const imu_state_t* state, const double* input, const double* output) {
    // A triple is tested only when its flag is set, so NaN in a disabled sensor's slot does not
    // reject the sample; load_working leaves that slot at zero.
    return (!has(state, kFlagAccelerometer) || all_finite(input, 3)) &&
           (!has(state, kFlagMagnetometer) || all_finite(input + 3, 3)) &&
           (!has(state, kFlagGyroscope) || all_finite(input + 6, 3)) &&
           (!has(state, kFlagInputOrientation) || all_finite(output, 4));
}

// Working copies of the enabled sensors: scaled accelerometer and magnetometer, gyroscope in
// radians per second when the device reports degrees.
void load_working(const imu_state_t* state, const double* input, double* v) {
    vs_zero(v, 9);
    if (has(state, kFlagAccelerometer)) {
        vv_copy(input, v, 3);
        vs3_mult(v, state->acc_scale);
    }
    if (has(state, kFlagMagnetometer)) {
        vv_copy(input + 3, v + 3, 3);
        vs3_mult(v + 3, state->mag_scale);
    }
    if (has(state, kFlagGyroscope)) {
        vv_copy(input + 6, v + 6, 3);
        if (has(state, kFlagGyroDegrees)) {
            vs3_mult(v + 6, kDegToRad);
        }
    }
}

// At rates above 100 Hz only every D-th sample enters the windows, so that they span about one
// second.
void enter_history(imu_state_t* state, const double* v) {
    const std::uint32_t c = state->counter;
    std::uint32_t index = 0;
    if (state->decimation > 1) {
        // With dt 0.005 the warm-up is 200 samples and D is 2, so counters 0, 2 and 4 enter as
        // indices 0, 1 and 2 while odd counters are dropped.
        if (c % state->decimation != 0) {
            return;
        }
        index = c / state->decimation;
    } else {
        if (c >= kHistoryIndexLimit) {
            return;
        }
        index = c;
    }
    if (has(state, kFlagAccelerometer)) {
        impl_signal_history(state->acc_stats, state->acc_history, v, 3, index);
    }
    if (has(state, kFlagGyroscope)) {
        impl_signal_history(state->gyro_stats, state->gyro_history, v + 6, 3, index);
    }
}

// After the warm-up, the magnetometer stride option skips the full correction while the
// magnetometer repeats its last reading (stride 1) or between every stride-th sample.
bool skip_full_correction(const imu_state_t* state, const double* v) {
    // impl_in_warmup returns 0 while the warm-up still runs, so the full correction is not skipped
    // during that time.
    if (!has(state, kFlagMagnetometerStride) || impl_in_warmup(state) == 0) {
        return false;
    }
    if (state->stride <= 1) {
        return vv_equiv(v + 3, state->last_mag, 3) == 0;
    }
    // With stride 4, counters divisible by 4 take the full correction and the three samples in
    // between are only integrated.
    return state->counter % static_cast<std::uint32_t>(state->stride) != 0;
}

// The tests run from the richest sensor set to the poorest, so each later mask can ignore the
// combinations already handled. A negative result makes impl_update stop before outputs and
// counter.
int compute_mode(imu_state_t* state, const double* v) {
    const std::int32_t sensors = state->flags & kFlagSensors;
    if (sensors == kFlagSensors) {
        if (skip_full_correction(state, v)) {
            impl_compute_strapdown(v, state);
            // impl_update has cleared the error when it is an output, so a skipped sample reports
            // the figure of the last full correction again.
            state->error = state->saved_error;
            return 0;
        }
        const int result = impl_oef_compute_step(v, state);
        vv_copy(v + 3, state->last_mag, 3);
        state->saved_error = state->error;
        return result;
    }
    if ((sensors & (kFlagAccelerometer | kFlagGyroscope)) ==
        (kFlagAccelerometer | kFlagGyroscope)) {
        if (state->counter == 0) {
            impl_ief_compute_init(v, state);
        }
        return impl_ief_compute_step(v, state);
    }
    if ((sensors & (kFlagAccelerometer | kFlagMagnetometer)) ==
        (kFlagAccelerometer | kFlagMagnetometer)) {
        return impl_oef_compute_step(v, state);
    }
    // Gyroscope with magnetometer but no accelerometer also lands here; the magnetometer is then
    // not used.
    if ((sensors & kFlagGyroscope) != 0) {
        impl_compute_strapdown(v, state);
    } else if ((sensors & kFlagAccelerometer) != 0) {
        impl_acc_compute_step(v, state);
    } else if ((sensors & kFlagMagnetometer) != 0) {
        return kResultMagnetometerOnly;
    }
    return 0;
}

// The optional blocks are packed without gaps, so a block's position depends on the flags before
// it: linear acceleration starts at 4 without dq and at 8 with it. With all options on, output
// needs 4 + 4 + 3 + 1 = 12 values.
void write_outputs(imu_state_t* state, const double* v, double* input, double* output) {
    vv_copy(state->q, output, 4);
    int next = 4;
    if (has(state, kFlagOutputDeltaQ)) {
        vv_copy(state->dq, output + next, 4);
        next += 4;
    }
    if (has(state, kFlagGyroscope)) {
        vv_copy(v + 6, input + 6, 3);
        if (has(state, kFlagGyroDegrees)) {
            vs3_mult(input + 6, kRadToDeg);
        }
    }
    if (has(state, kFlagOutputLinearAcc)) {
        if (has(state, kFlagAccelerometer)) {
            // This has to follow the algorithm step, because it rotates the acceleration with the
            // updated q.
            impl_compute_linear_acc(v, state);
        }
        vv_copy(state->linear_acc, output + next, 3);
        next += 3;
    }
    if (has(state, kFlagOutputError)) {
        if (has(state, kFlagMagnetometer)) {
            // compute_mode stores saved_error before this halving, so a figure replayed on a
            // skipped sample is halved once and not again and again.
            state->error = state->error * 0.5;
        }
        output[next] = state->error;
    }
}

// The counter never returns to 0, so the initialisations of sample 0 and the warm-up never
// repeat: past its top it steps back one window (100·D samples) and counts on.
void advance_counter(imu_state_t* state) {
    if (state->counter == std::numeric_limits<std::uint32_t>::max()) {
        // Unsigned wrap-around gives 2^32 − 100·D, which has the same remainder modulo 100·D as
        // the count that would have come next. With D = 1 the remainder goes from 95 to 96, so the
        // ring position continues without a jump.
        state->counter = 0u - kHistoryLength * state->decimation;
    } else {
        state->counter = state->counter + 1;
    }
}

} // namespace

void impl_init(imu_state_t* state) {
    *state = imu_state_t{};
    quat(state->q);
    vv_copy(kDefaultGravity, state->g_ref + 1, 3);
    vv_copy(kDefaultMagnetic, state->m_ref + 1, 3);
    state->dt = kDefaultDt;
    state->gain = kDefaultGain;
    state->bias_threshold = kDefaultBiasThreshold;
    state->decay = kLinearAccDecay;
    state->hardware_version = kDefaultHardwareVersion;
    state->flags = kDefaultFlags;
    state->stride = kDefaultStride;
    state->warmup = kMinWarmup;
    state->decimation = 1;
    // impl_init_m below fills ief.h, so the inertial filter is initialised before it.
    impl_ief_kf_init(&state->ief);
    state->error = 0.0;
    impl_init_m(state);
    impl_init_n(state);
    impl_init_version(state);
    impl_init_kf(state);
}

void impl_init_m(imu_state_t* state) {
    double* g = state->g_ref + 1;
    state->g_ref[0] = 0.0;
    // normalize overwrites g and returns its former length. A second call on the unit vector would
    // therefore give acc_scale 1; store the unnormalised reference again before calling this anew.
    const double r = normalize(g, 3);
    state->acc_scale = r > kEpsilon ? 1.0 / r : 0.0;
    impl_ief_form_matrix_h(state, g, state->linear_acc, state->ief.h);
}

void impl_init_n(imu_state_t* state) {
    double* m = state->m_ref + 1;
    state->m_ref[0] = 0.0;
    // The length is taken before the vertical part goes, because the scale applies to whole
    // readings. The default reference has length about 54.41, giving a scale near 0.0184, and its
    // horizontal direction becomes about (0.957, 0, 0.290).
    const double r = norm(m, 3);
    state->mag_scale = r > kEpsilon ? 1.0 / r : 0.0;
    // The vertical component goes (the gravity reference is the y axis): the filter compares
    // against the field's horizontal direction only.
    m[1] = 0.0;
    normalize(m, 3);
}

void impl_init_version(imu_state_t* state) {
    double range = kGyroRangeV9;
    if (state->hardware_version > 12) {
        range = kGyroRangeV13;
    } else if (state->hardware_version >= 11) {
        range = kGyroRangeV11;
    } else if (state->hardware_version == 10) {
        range = kGyroRangeV10;
    }
    // impl_oef_compute_gain compares this with the largest working gyroscope component to detect
    // saturation, so both must be in radians per second.
    state->gyro_range = range * kDegToRad;
    if (state->dt > kEpsilon) {
        // One second of samples, rounded: dt 0.002 gives 500 and D = 5, while dt 0.004 gives 250
        // and D = 2 by integer division. If dt is not above kEpsilon, the warm-up keeps its
        // present value.
        state->warmup = static_cast<std::uint32_t>(std::floor(1.0 / state->dt + 0.5));
    }
    if (state->warmup < kMinWarmup) {
        state->warmup = kMinWarmup;
        state->decimation = 1;
    } else {
        state->decimation = state->warmup / kHistoryLength;
    }
    // A stride may span at most one full window, 500 samples when D is 5.
    const std::int64_t stride_limit = static_cast<std::int64_t>(kHistoryLength) * state->decimation;
    if (state->stride > 1 && state->stride > stride_limit) {
        state->stride = static_cast<std::int32_t>(stride_limit);
    }
}

void impl_init_kf(imu_state_t* state) {
    for (impl_scalar_kf_t& kf : state->kf) {
        impl_scalar_kf_init(&kf);
    }
    // These two keep the noise values set here, while the bias and linear acceleration filters get
    // theirs just before each step.
    for (int i : {kKfErrorBaseline, kKfMagnitudeBaseline}) {
        state->kf[i].q = kBaselineProcessNoise;
        state->kf[i].r = kBaselineMeasurementNoise;
    }
}

int impl_in_warmup(const imu_state_t* state) {
    return state->counter >= state->warmup ? -1 : 0;
}

int impl_update(imu_state_t* state, double* input, double* output) {
    if (!sample_is_finite(state, input, output)) {
        return kResultNonFinite;
    }
    if ((state->flags & kFlagSensors) == kFlagMagnetometer) {
        return kResultMagnetometerOnly;
    }
    double v[9];
    load_working(state, input, v);
    if (has(state, kFlagInputOrientation)) {
        vv_copy(output, state->q, 4);
    }
    // The windows take the gyroscope before bias removal; otherwise the estimator would measure
    // what its own correction left over instead of the bias.
    enter_history(state, v);
    if (has(state, kFlagGyroDegrees)) {
        impl_compute_angular_rate(v, state);
        vv_sub(v + 6, state->gyro_bias, 3, v + 6);
    }
    if (has(state, kFlagOutputError)) {
        state->error = 0.0;
    }
    const int result = compute_mode(state, v);
    // A failed step leaves output, the written-back gyroscope values and the counter as they were.
    if (result < 0) {
        return result;
    }
    write_outputs(state, v, input, output);
    advance_counter(state);
    return result;
}

void impl_cross_matrix(const double* v, double* M) {
    // Building the matrix in a local array first keeps v readable until all nine entries are
    // formed.
    const double c[9] = {0.0, -v[2], v[1], v[2], 0.0, -v[0], -v[1], v[0], 0.0};
    vv_copy(c, M, 9);
}

void impl_advance(const double* q, const double* dq, double h, double* out) {
    vv_ode(q, dq, 4, out, h);
    if (normalize(out, 4) < kEpsilon) {
        quat(out);
    }
}

void impl_compute_strapdown(const double* input, imu_state_t* state) {
    // The rate is measured in the sensor frame, so it multiplies q from the right: dq = ½·q ⊗ (0,
    // w). From the identity, 1 rad/s about x gives dq = (0, 0.5, 0, 0), and with dt 0.01 q becomes
    // (1, 0.005, 0, 0) before normalising.
    const double w[4] = {0.0, input[6], input[7], input[8]};
    qmult(state->q, w, state->dq);
    vs_mult(state->dq, 4, 0.5);
    impl_advance(state->q, state->dq, state->dt, state->q);
}

void impl_acc_compute_step(const double* input, imu_state_t* state) {
    double a[3];
    vv_copy(input, a, 3);
    normalize(a, 3);
    // The attitude is rebuilt from the identity for each sample, so nothing of the previous
    // orientation carries over. Gravity alone does not determine the heading.
    quat(state->q);
    vs_zero(state->dq, 4);
    vv3_rotate(a, state->g_ref + 1, state->q);
}

void impl_compute_angular_rate(const double* /*input*/, imu_state_t* state) {
    const std::uint32_t c = state->counter;
    if (!(state->bias_threshold > 0.0) || c <= kBiasMinCounter) {
        return;
    }
    // The default threshold of 1 on hardware 15 gives 2 · 1 · 0.25 = 0.5 degrees per second, about
    // 0.0087 rad/s.
    double t = 2.0 * state->bias_threshold * kDegToRad;
    if (state->hardware_version != kUnscaledBiasHardware) {
        t = t * kBiasThresholdScale;
    }
    if (t < kEpsilon) {
        return;
    }
    // The middle of the window: its sample has neighbours on both sides that were still too.
    const std::uint32_t half = kHistoryLength / 2;
    // With D = 1 and counter 230 the newest entry is at 30 and the middle one at 80, fifty samples
    // older. At counter 40 the window is still filling, so the middle is 20.
    const std::uint32_t position =
        c < kHistoryLength ? c / 2 : (c % kHistoryLength + half) % kHistoryLength;
    const bool warming_up = impl_in_warmup(state) == 0;
    for (int i = 0; i < 3; ++i) {
        const double s = impl_signal_std(&state->gyro_stats[i]);
        // Written as a negation so that a NaN deviation also leaves the bias alone.
        if (!(s <= t)) {
            continue; // the axis moves: its bias stays
        }
        impl_scalar_kf_t* kf = &state->kf[kKfGyroBias + i];
        kf->z = state->gyro_history[i][position];
        // More process noise makes the filter follow its measurement faster: quickly during
        // warm-up, then more slowly the less still the axis is.
        if (warming_up) {
            kf->q = kBiasNoiseWarmup;
        } else if (s <= 0.25 * t) {
            kf->q = kBiasNoiseStill;
        } else if (s <= 0.5 * t) {
            kf->q = kBiasNoiseQuiet;
        } else {
            kf->q = kBiasNoiseMoving;
        }
        kf->r = kBiasMeasurementNoise;
        state->gyro_bias[i] = impl_scalar_kf_step(kf);
    }
}

void impl_compute_linear_acc(const double* input, imu_state_t* state) {
    double l[3];
    qv_rotate(state->q, input, l);
    // Both vectors are in units of the gravity reference, so a sensor at rest with a correct
    // orientation leaves about zero.
    vv_sub(l, state->g_ref + 1, 3, l);
    const bool warming_up = impl_in_warmup(state) == 0;
    const double spread = impl_signal_std(&state->acc_stats[0]) +
                          impl_signal_std(&state->acc_stats[1]) +
                          impl_signal_std(&state->acc_stats[2]);
    // The offset is learned and subtracted only while the summed deviation of the three axes is
    // small; during motion the difference passes through uncorrected.
    if (state->counter > kLinearAccMinCounter && spread <= kLinearAccStillStd) {
        for (int i = 0; i < 3; ++i) {
            impl_scalar_kf_t* kf = &state->kf[kKfLinearAcc + i];
            kf->z = l[i];
            kf->q = warming_up ? kLinearAccNoiseWarmup : kLinearAccNoise;
            kf->r = kLinearAccMeasurementNoise;
            impl_scalar_kf_step(kf);
            l[i] = l[i] - kf->x;
        }
    }
    // The offset filters already learn during warm-up, but the result is withheld and linear_acc
    // is left as it is.
    if (!warming_up) {
        vv_copy(l, state->linear_acc, 3);
    }
}

void impl_to_sensor_frame(const double* q, const double* v, double* r) {
    // For a unit quaternion the conjugate is the inverse rotation; a q of another length would not
    // give a pure rotation here.
    const double c[4] = {q[0], -q[1], -q[2], -q[3]};
    qv_rotate(c, v, r);
}

void impl_compute_vector_error(const double* measured, const double* reference,
                               const double* orientation, double* out) {
    double r[3];
    impl_to_sensor_frame(orientation, reference, r);
    vv_sub(measured, r, 3, out);
}

} // namespace QTX::imu
