#pragma once

// The unit the export files show angles in. Where a sample keeps its values is named once, with
// the channel table (foundation/data_node.hpp).

namespace QTX::veltra::exporter {

inline constexpr double kDegreesPerRadian = 57.29577951308232;

} // namespace QTX::veltra::exporter
