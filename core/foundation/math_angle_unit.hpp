#pragma once

#include <numbers>

namespace QTX::math {

// Files, settings and exports show angles in degrees; the code computes in radians.
inline constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;
static_assert(kDegreesPerRadian == 57.29577951308232);

} // namespace QTX::math
