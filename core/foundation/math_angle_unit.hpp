#pragma once

#include <numbers>

namespace QTX::math {

// Files, settings and exports show angles in degrees; the code computes in radians.
inline constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
static_assert(kDegreesPerRadian == 57.29577951308232);
inline constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
static_assert(kRadiansPerDegree == 0.017453292519943295);

} // namespace QTX::math
