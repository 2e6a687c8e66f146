#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace QTX::track {

// Number of value slots in a node sample.
inline constexpr std::size_t kNumDataValue = 66;
// Number of channel bits; the top four bits of a 32-bit mask belong to no channel.
inline constexpr std::size_t kNumChannel = 28;

// One channel: its mask bit, its name and the half-open run of value slots [first, last) it owns.
struct channel_definition {
    int bit;
    std::string_view name;
    unsigned long first;
    unsigned long last;
};

// The channel table, ascending by bit and by value slot. Four-value channels are quaternions
// (w, x, y, z), three-value channels vectors (x, y, z), the rest scalars.
inline constexpr std::array<channel_definition, kNumChannel> kChannelTable{{
    {0x1, "Gq", 0, 4},
    {0x2, "Gdq", 4, 8},
    {0x4, "Lq", 8, 12},
    {0x8, "r", 12, 15},
    {0x10, "la", 15, 18},
    {0x20, "lv", 18, 21},
    {0x40, "lt", 21, 24},
    {0x80, "c", 24, 28},
    {0x100, "a", 28, 31},
    {0x200, "m", 31, 34},
    {0x400, "g", 34, 37},
    {0x800, "temp", 37, 38},
    {0x1000, "A", 38, 41},
    {0x2000, "M", 41, 44},
    {0x4000, "G", 44, 47},
    {0x8000, "Temp", 47, 48},
    {0x10000, "dt", 48, 49},
    {0x20000, "timestamp", 49, 50},
    {0x40000, "systime", 50, 51},
    {0x80000, "ea", 51, 52},
    {0x100000, "em", 52, 53},
    {0x200000, "eg", 53, 54},
    {0x400000, "eq", 54, 55},
    {0x800000, "ec", 55, 56},
    {0x1000000, "p", 56, 60},
    {0x2000000, "atm", 60, 61},
    {0x4000000, "elev", 61, 62},
    {0x8000000, "Bq", 62, 66},
}};

// The name of every value slot; the only source of value names.
inline constexpr std::array<std::string_view, kNumDataValue> kDataChannelName{
    "Gqw", "Gqx", "Gqy", "Gqz",  "Gdqw", "Gdqx",      "Gdqy",    "Gdqz", "Lqw", "Lqx", "Lqy",
    "Lqz", "rx",  "ry",  "rz",   "lax",  "lay",       "laz",     "lvx",  "lvy", "lvz", "ltx",
    "lty", "ltz", "cw",  "cx",   "cy",   "cz",        "ax",      "ay",   "az",  "mx",  "my",
    "mz",  "gx",  "gy",  "gz",   "temp", "Ax",        "Ay",      "Az",   "Mx",  "My",  "Mz",
    "Gx",  "Gy",  "Gz",  "Temp", "dt",   "timestamp", "systime", "ea",   "em",  "eg",  "eq",
    "ec",  "pw",  "px",  "py",   "pz",   "atm",       "elev",    "Bqw",  "Bqx", "Bqy", "Bqz"};

// A channel's bit and a value's slot by the name the tables above give them; for constants only,
// so a name outside the tables does not compile.
consteval std::uint32_t channel_bit(std::string_view name) {
    for (const auto& c : kChannelTable) {
        if (c.name == name) {
            return static_cast<std::uint32_t>(c.bit);
        }
    }
    throw "no channel of this name";
}
consteval std::size_t value_slot(std::string_view name) {
    for (std::size_t i = 0; i < kDataChannelName.size(); ++i) {
        if (kDataChannelName[i] == name) {
            return i;
        }
    }
    throw "no value of this name";
}
consteval std::uint32_t all_channel_bits() {
    std::uint32_t bits = 0;
    for (const auto& c : kChannelTable) {
        bits |= static_cast<std::uint32_t>(c.bit);
    }
    return bits;
}

// The channels that code reaches by name, and the first value slot of each.
inline constexpr std::uint32_t kChannelGq = channel_bit("Gq");
inline constexpr std::uint32_t kChannelGdq = channel_bit("Gdq");
inline constexpr std::uint32_t kChannelLq = channel_bit("Lq");
// The Euler angles (radians) derived from Lq.
inline constexpr std::uint32_t kChannelEuler = channel_bit("r");
inline constexpr std::uint32_t kChannelLa = channel_bit("la");
inline constexpr std::uint32_t kChannelLv = channel_bit("lv");
inline constexpr std::uint32_t kChannelLt = channel_bit("lt");
inline constexpr std::uint32_t kChannelCenter = channel_bit("c");
inline constexpr std::uint32_t kChannelAcc = channel_bit("a");
inline constexpr std::uint32_t kChannelMag = channel_bit("m");
inline constexpr std::uint32_t kChannelGyro = channel_bit("g");
inline constexpr std::uint32_t kChannelTemp = channel_bit("temp");
inline constexpr std::uint32_t kChannelAccRaw = channel_bit("A");
inline constexpr std::uint32_t kChannelMagRaw = channel_bit("M");
inline constexpr std::uint32_t kChannelGyroRaw = channel_bit("G");
inline constexpr std::uint32_t kChannelTempRaw = channel_bit("Temp");
inline constexpr std::uint32_t kChannelDt = channel_bit("dt");
inline constexpr std::uint32_t kChannelTimestamp = channel_bit("timestamp");
inline constexpr std::uint32_t kChannelSystime = channel_bit("systime");
inline constexpr std::uint32_t kChannelEm = channel_bit("em");
inline constexpr std::uint32_t kChannelP = channel_bit("p");
inline constexpr std::uint32_t kChannelBq = channel_bit("Bq");
// The calibrated and the raw sensor triples, each as one group.
inline constexpr std::uint32_t kChannelsSensor = kChannelAcc | kChannelMag | kChannelGyro;
inline constexpr std::uint32_t kChannelsRaw = kChannelAccRaw | kChannelMagRaw | kChannelGyroRaw;
// Every channel; a mask with any other bit names no channel.
inline constexpr std::uint32_t kChannelsAll = all_channel_bits();

inline constexpr std::size_t kSlotGq = value_slot("Gqw");
inline constexpr std::size_t kSlotGdq = value_slot("Gdqw");
inline constexpr std::size_t kSlotLq = value_slot("Lqw");
inline constexpr std::size_t kSlotEuler = value_slot("rx");
inline constexpr std::size_t kSlotLa = value_slot("lax");
inline constexpr std::size_t kSlotLt = value_slot("ltx");
inline constexpr std::size_t kSlotCenter = value_slot("cw");
// The x, y, z of the centre, past its w.
inline constexpr std::size_t kSlotCenterVector = value_slot("cx");
inline constexpr std::size_t kSlotAcc = value_slot("ax");
inline constexpr std::size_t kSlotMag = value_slot("mx");
inline constexpr std::size_t kSlotGyro = value_slot("gx");
inline constexpr std::size_t kSlotTemp = value_slot("temp");
inline constexpr std::size_t kSlotAccRaw = value_slot("Ax");
inline constexpr std::size_t kSlotMagRaw = value_slot("Mx");
inline constexpr std::size_t kSlotGyroRaw = value_slot("Gx");
inline constexpr std::size_t kSlotTempRaw = value_slot("Temp");
inline constexpr std::size_t kSlotDt = value_slot("dt");
inline constexpr std::size_t kSlotTimestamp = value_slot("timestamp");
inline constexpr std::size_t kSlotSystime = value_slot("systime");
inline constexpr std::size_t kSlotEm = value_slot("em");

// The w slots of the orientation quaternions, identity (1) in a fresh sample.
inline constexpr std::array<std::size_t, 4> kIdentityValueIndex{kSlotGq, kSlotGdq, kSlotLq,
                                                                value_slot("Bqw")};

namespace detail {

template <typename T> constexpr std::array<T, kNumDataValue> default_data_values() {
    std::array<T, kNumDataValue> values{};
    for (auto i : kIdentityValueIndex) {
        values[i] = T(1);
    }
    return values;
}

constexpr std::array<int, kNumDataValue> make_value_channel() {
    std::array<int, kNumDataValue> bits{};
    for (const auto& c : kChannelTable) {
        for (auto i = c.first; i < c.last; ++i) {
            bits[i] = c.bit;
        }
    }
    return bits;
}

} // namespace detail

// The channel bit owning each value slot.
inline constexpr std::array<int, kNumDataValue> kValueChannel = detail::make_value_channel();

// One node's sample at one instant. A plain aggregate: a fresh sample is inactive, carries no
// channel and holds zeros except the identity w of its orientation quaternions.
template <typename T> struct basic_data_node {
    std::uint64_t key = 0;
    bool active = false;
    std::uint32_t flags = 0;
    // Carried along with the sample, never interpreted.
    std::uint32_t reserved = 0;
    std::array<T, kNumDataValue> values = detail::default_data_values<T>();
};

} // namespace QTX::track

namespace kavrelmocap {

namespace detail {
constexpr std::array<int, QTX::track::kNumChannel> make_channel_list() {
    std::array<int, QTX::track::kNumChannel> bits{};
    for (std::size_t i = 0; i < bits.size(); ++i) {
        bits[i] = QTX::track::kChannelTable[i].bit;
    }
    return bits;
}
} // namespace detail

// The channel bits in the one order every walk over channels uses (ascending).
inline constexpr std::array<int, QTX::track::kNumChannel> kChannelList =
    detail::make_channel_list();

// The value slots of every channel bit set in the mask, in channel order (so ascending); bits
// outside the channel list are ignored.
std::vector<unsigned long> get_channel_index_list(int mask);

} // namespace kavrelmocap
