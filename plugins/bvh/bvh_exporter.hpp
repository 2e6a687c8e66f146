#pragma once

#include "common/exporter_slots.hpp"
#include "shared_data/plugin/exporter_base.hpp"
#include "takes/export/exporter_data.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QTX::veltra::exporter {

inline constexpr const char* AxisName[3] = {"X", "Y", "Z"};
inline constexpr const char* Endline = "\n";

// Writes a take as a BVH file. The first step walks the node tree once and keeps the HIERARCHY
// body and the joints; the second writes the file from them, one MOTION line per frame.
class bvh final : public plugin::implementation<exporter::base> {
public:
    VELTRA_EXPORTER_SLOTS;

    // Every line after "HIERARCHY".
    std::string hierarchy;
    // In the order of the walk, which is also the order of the values of every frame line.
    std::vector<std::shared_ptr<exporter_data::node>> joints;
    // The axes (0 X, 1 Y, 2 Z) of the three rotation channels of every joint, in channel order.
    std::array<std::uint64_t, 3> rotation_axes{0, 0, 0};
};

} // namespace QTX::veltra::exporter
