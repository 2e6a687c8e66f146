#pragma once
#include "foundation/data_node.hpp"

#include <cstddef>
#include <cstdint>

// The channels of a node sample that the pipeline reads and writes: their bits and the first
// value slot of each, taken from the channel table.
namespace QTX::veltra {

namespace detail {
constexpr const QTX::track::channel_definition& channel(std::uint32_t bit) {
    for (const auto& c : QTX::track::kChannelTable) {
        if (static_cast<std::uint32_t>(c.bit) == bit) {
            return c;
        }
    }
    throw "no such channel"; // not reached for the bits below: a compile-time error
}
constexpr std::size_t slot(std::uint32_t bit) {
    return channel(bit).first;
}
} // namespace detail

inline constexpr std::uint32_t kChannelGq = 0x1;
inline constexpr std::uint32_t kChannelGdq = 0x2;
inline constexpr std::uint32_t kChannelLq = 0x4;
inline constexpr std::uint32_t kChannelLa = 0x10;
inline constexpr std::uint32_t kChannelAcc = 0x100;
inline constexpr std::uint32_t kChannelMag = 0x200;
inline constexpr std::uint32_t kChannelGyro = 0x400;
inline constexpr std::uint32_t kChannelTemp = 0x800;
inline constexpr std::uint32_t kChannelAccRaw = 0x1000;
inline constexpr std::uint32_t kChannelMagRaw = 0x2000;
inline constexpr std::uint32_t kChannelGyroRaw = 0x4000;
inline constexpr std::uint32_t kChannelTempRaw = 0x8000;
inline constexpr std::uint32_t kChannelDt = 0x10000;
inline constexpr std::uint32_t kChannelTimestamp = 0x20000;
inline constexpr std::uint32_t kChannelSystime = 0x40000;
inline constexpr std::uint32_t kChannelEm = 0x100000;
inline constexpr std::uint32_t kChannelBq = 0x8000000;

inline constexpr std::size_t kSlotGq = detail::slot(kChannelGq);
inline constexpr std::size_t kSlotGdq = detail::slot(kChannelGdq);
inline constexpr std::size_t kSlotLa = detail::slot(kChannelLa);
inline constexpr std::size_t kSlotAcc = detail::slot(kChannelAcc);
inline constexpr std::size_t kSlotMag = detail::slot(kChannelMag);
inline constexpr std::size_t kSlotGyro = detail::slot(kChannelGyro);
inline constexpr std::size_t kSlotTemp = detail::slot(kChannelTemp);
inline constexpr std::size_t kSlotAccRaw = detail::slot(kChannelAccRaw);
inline constexpr std::size_t kSlotMagRaw = detail::slot(kChannelMagRaw);
inline constexpr std::size_t kSlotGyroRaw = detail::slot(kChannelGyroRaw);
inline constexpr std::size_t kSlotTempRaw = detail::slot(kChannelTempRaw);
inline constexpr std::size_t kSlotDt = detail::slot(kChannelDt);
inline constexpr std::size_t kSlotTimestamp = detail::slot(kChannelTimestamp);
inline constexpr std::size_t kSlotSystime = detail::slot(kChannelSystime);
inline constexpr std::size_t kSlotEm = detail::slot(kChannelEm);

inline bool carries(const QTX::track::basic_data_node<double>& n, std::uint32_t bit) {
    return (n.flags & bit) != 0;
}

} // namespace QTX::veltra
