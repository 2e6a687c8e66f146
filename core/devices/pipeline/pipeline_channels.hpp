#pragma once
#include "foundation/data_node.hpp"

#include <cstdint>

// The channels of a node sample that the pipeline reads and writes: their bits and the first
// value slot of each, named with the channel table.
namespace QTX::veltra {

using QTX::track::kChannelAcc;
using QTX::track::kChannelAccRaw;
using QTX::track::kChannelBq;
using QTX::track::kChannelDt;
using QTX::track::kChannelEm;
using QTX::track::kChannelGdq;
using QTX::track::kChannelGq;
using QTX::track::kChannelGyro;
using QTX::track::kChannelGyroRaw;
using QTX::track::kChannelLa;
using QTX::track::kChannelLq;
using QTX::track::kChannelMag;
using QTX::track::kChannelMagRaw;
using QTX::track::kChannelSystime;
using QTX::track::kChannelTemp;
using QTX::track::kChannelTempRaw;
using QTX::track::kChannelTimestamp;

using QTX::track::kSlotAcc;
using QTX::track::kSlotAccRaw;
using QTX::track::kSlotDt;
using QTX::track::kSlotEm;
using QTX::track::kSlotGdq;
using QTX::track::kSlotGq;
using QTX::track::kSlotGyro;
using QTX::track::kSlotGyroRaw;
using QTX::track::kSlotLa;
using QTX::track::kSlotMag;
using QTX::track::kSlotMagRaw;
using QTX::track::kSlotSystime;
using QTX::track::kSlotTemp;
using QTX::track::kSlotTempRaw;
using QTX::track::kSlotTimestamp;

inline bool carries(const QTX::track::basic_data_node<double>& n, std::uint32_t bit) {
    return (n.flags & bit) != 0;
}

} // namespace QTX::veltra
