#include "devices/fusion/imu_impl_settings.hpp"

#include "devices/fusion/imu_impl_math.hpp"

namespace QTX::imu {

namespace {

// Flags of a node whose filter_flags is 0: gyroscope in degrees with bias tracking, error figure.
constexpr std::int32_t kDerivedBase = kFlagGyroDegrees | kFlagOutputError;

void copy_triple(const float* src, double* dst) {
    for (int i = 0; i < 3; ++i) {
        dst[i] = src[i];
    }
}

} // namespace

std::int32_t imu_settings_filter_flags(const imu_settings_t* settings) {
    if (settings->filter_flags != 0) {
        return settings->filter_flags;
    }
    std::int32_t flags = kDerivedBase;
    if ((settings->channel_flags & imu_channel_gdq) != 0) {
        flags |= kFlagOutputDeltaQ;
    }
    if ((settings->channel_flags & imu_channel_la) != 0) {
        flags |= kFlagOutputLinearAcc;
    }
    if ((settings->device_flags & imu_device_accelerometer_only) != 0) {
        flags |= kFlagAccelerometer;
    } else {
        flags |= kFlagSensors;
    }
    return flags;
}

void imu_state_copy_settings(imu_state_t* state, const imu_settings_t* settings) {
    impl_init(state);
    copy_triple(settings->gravity, state->g_ref + 1);
    copy_triple(settings->magnetic, state->m_ref + 1);
    impl_init_m(state);
    impl_init_n(state);
    state->dt = settings->h;
    state->gain = settings->gain;
    state->bias_threshold = settings->track_gyroscope_bias;
    state->hardware_version = settings->hardware_version;
    state->flags = imu_settings_filter_flags(settings);
    state->stride = settings->filter_stride;
    impl_init_version(state);
    state->gyro_range = settings->range_gyroscope * kDegToRad;
}

// A record whose filter_flags is 0 keeps its derived flags here too: taking the 0 literally
// would switch every sensor off after the first frame.
void imu_state_update_settings(imu_state_t* state, const imu_settings_t* settings) {
    state->flags = imu_settings_filter_flags(settings);
    state->gain = settings->gain;
    state->bias_threshold = settings->track_gyroscope_bias;
}

} // namespace QTX::imu
