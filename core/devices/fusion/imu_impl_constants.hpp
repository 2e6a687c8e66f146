#pragma once

#include "foundation/math_angle_unit.hpp"

#include <cstdint>

// Every number the fusion code uses more than once, or whose meaning is not obvious from its
// value, is named here once.
namespace QTX::imu {

// Scalars.
inline constexpr double kEpsilon = 1e-8;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kDegToRad = math::kRadiansPerDegree;
inline constexpr double kRadToDeg = math::kDegreesPerRadian;

// Window statistics: every window holds the last 100 entries of its signal.
inline constexpr std::uint32_t kHistoryLength = 100;

// Filter defaults of a fresh state.
inline constexpr double kDefaultDt = 0.01;
inline constexpr double kDefaultGain = 0.5;
inline constexpr double kDefaultBiasThreshold = 1.0;
inline constexpr double kLinearAccDecay = 0.5;
inline constexpr std::int32_t kDefaultHardwareVersion = 15;
inline constexpr std::int32_t kDefaultFlags = 7;
inline constexpr std::int32_t kDefaultStride = 1;
inline constexpr double kDefaultGravity[3] = {0.0, 1.0, 0.0};
inline constexpr double kDefaultMagnetic[3] = {18.42986297607422, 50.88959503173828,
                                               5.592143535614014};

// The warm-up lasts at least this many samples, or one second of samples when that is more.
inline constexpr std::uint32_t kMinWarmup = 100;

// Option bits of imu_state_t::flags.
inline constexpr std::int32_t kFlagAccelerometer = 0x1;
inline constexpr std::int32_t kFlagMagnetometer = 0x2;
inline constexpr std::int32_t kFlagGyroscope = 0x4;
inline constexpr std::int32_t kFlagSensors = 0x7;
inline constexpr std::int32_t kFlagMagnetometerStride = 0x8;
inline constexpr std::int32_t kFlagOutputDeltaQ = 0x10;
inline constexpr std::int32_t kFlagOutputLinearAcc = 0x20;
inline constexpr std::int32_t kFlagOutputError = 0x40;
inline constexpr std::int32_t kFlagGyroDegrees = 0x80;
inline constexpr std::int32_t kFlagInputOrientation = 0x100;

// Results of impl_update beyond 0 (done) and 1 (warming up).
inline constexpr int kResultWarmup = 1;
inline constexpr int kResultMagnetometerOnly = -1;
inline constexpr int kResultNonFinite = -2;

// Gyroscope bias estimator.
inline constexpr std::uint32_t kBiasMinCounter = 24;
inline constexpr double kBiasThresholdScale = 0.25;
inline constexpr std::int32_t kUnscaledBiasHardware = 1;
inline constexpr double kBiasNoiseWarmup = 0.001;
inline constexpr double kBiasNoiseStill = 1e-6;
inline constexpr double kBiasNoiseQuiet = 1e-7;
inline constexpr double kBiasNoiseMoving = 1e-8;
inline constexpr double kBiasMeasurementNoise = 0.1;

// Linear acceleration offset estimator.
inline constexpr std::uint32_t kLinearAccMinCounter = 25;
inline constexpr double kLinearAccStillStd = 0.1;
inline constexpr double kLinearAccNoiseWarmup = 0.001;
inline constexpr double kLinearAccNoise = 1e-6;
inline constexpr double kLinearAccMeasurementNoise = 0.1;

// Scalar filters of imu_state_t::kf.
inline constexpr int kKfGyroBias = 0;
inline constexpr int kKfLinearAcc = 3;
inline constexpr int kKfErrorBaseline = 6;
inline constexpr int kKfMagnitudeBaseline = 7;
inline constexpr int kKfCount = 8;
inline constexpr double kBaselineProcessNoise = 1e-10;
inline constexpr double kBaselineMeasurementNoise = 0.001;

} // namespace QTX::imu
