#pragma once

// Where a take sample keeps the values the export files show, and the unit they are shown in.

#include <cstddef>

namespace QTX::veltra::exporter {

// The x, y, z of the centre (cw, cx, cy, cz).
inline constexpr std::size_t kCenterX = 25;
// The x, y, z Euler angles (radians) the reader derives from the orientation.
inline constexpr std::size_t kEulerX = 12;
inline constexpr double kDegreesPerRadian = 57.29577951308232;

} // namespace QTX::veltra::exporter
