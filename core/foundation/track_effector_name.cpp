#include "foundation/track_effector_name.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace QTX::track {

const EffectorName kEffectorName = {
    "",          "Body",       "Hips",        "LeftThigh",    "RightThigh",
    "LeftLeg",   "RightLeg",   "LeftFoot",    "RightFoot",    "LeftToe",
    "RightToe",  "LeftHeel",   "RightHeel",   "LeftShoulder", "RightShoulder",
    "LeftArm",   "RightArm",   "LeftForearm", "RightForearm", "LeftHand",
    "RightHand", "LeftFinger", "RightFinger", "SpineLow",     "SpineMid",
    "Chest",     "Neck",       "Head",        "HeadTop",      "LFP",
    "RFP",       "Prop",       "Reference"};

namespace {

// Bit i set: effector index i is in the subset.
constexpr std::uint32_t kLeafMask = 0x70601E00u;
constexpr unsigned long kLeafLimit = 31;
constexpr std::uint32_t kSensorMask = 0xEA1FE1FCu;
constexpr unsigned long kSensorLimit = 32;
constexpr unsigned long kPivotFirst = 9;
constexpr unsigned long kPivotLast = 12;
constexpr unsigned long kLeftFinger = 21;
constexpr unsigned long kRightFinger = 22;

bool in_mask(std::uint32_t mask, unsigned long limit, unsigned long index) {
    return index < limit && ((mask >> index) & 1u) != 0;
}

bool parse_number(std::string_view digits, unsigned long& number) {
    if (digits.empty()) {
        return false;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return false;
    }
    number = value;
    return true;
}

} // namespace

namespace track::impl {

std::string effector_name(unsigned long index) {
    return index < kEffectorName.size() ? kEffectorName[index] : kEffectorName[0];
}

unsigned long effector_key(const std::string& name) {
    for (unsigned long i = 0; i < kEffectorName.size(); ++i) {
        if (kEffectorName[i] == name) {
            return i;
        }
    }
    return 0;
}

bool is_leaf_effector(unsigned long index) {
    return in_mask(kLeafMask, kLeafLimit, index);
}

bool is_pivot_effector(unsigned long index) {
    return (index >= kPivotFirst && index <= kPivotLast) || index == kLeftFinger ||
           index == kRightFinger;
}

bool is_sensor_effector(unsigned long index) {
    return in_mask(kSensorMask, kSensorLimit, index);
}

bool is_hybrid_tracker_name(const std::string& name, unsigned long& number) {
    for (std::string_view prefix : {std::string_view("RigidBody"), std::string_view("Tracker")}) {
        if (name.starts_with(prefix)) {
            return parse_number(std::string_view(name).substr(prefix.size()), number);
        }
    }
    return false;
}

} // namespace track::impl

} // namespace QTX::track
