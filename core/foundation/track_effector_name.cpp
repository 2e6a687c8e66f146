/*
 * Maps effector indices to segment names and back, sorts indices into groups and reads the number
 * out of tracker names. kNames is the single source of the names; kEffectorName is filled from it
 * at start-up, and both lookups read that copy. Entry 0 doubles as the fallback, so an unknown
 * index gets its name and an unknown name gets index 0.
 */
#include "foundation/track_effector_name.hpp"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace QTX::track {

namespace {

constexpr std::array<std::string_view, effector::kCount> kNames = {
    "",          "Body",       "Hips",        "LeftThigh",    "RightThigh",
    "LeftLeg",   "RightLeg",   "LeftFoot",    "RightFoot",    "LeftToe",
    "RightToe",  "LeftHeel",   "RightHeel",   "LeftShoulder", "RightShoulder",
    "LeftArm",   "RightArm",   "LeftForearm", "RightForearm", "LeftHand",
    "RightHand", "LeftFinger", "RightFinger", "SpineLow",     "SpineMid",
    "Chest",     "Neck",       "Head",        "HeadTop",      "LFP",
    "RFP",       "Prop",       "Reference"};
// The array size rejects a surplus name but not a missing one, which would shift the names after
// it. These checks are samples: two swapped names that are not listed here still compile, so
// change the enum and the table together.
static_assert(kNames[effector::kHips] == "Hips" && kNames[effector::kRightHeel] == "RightHeel" &&
                  kNames[effector::kLeftShoulder] == "LeftShoulder" &&
                  kNames[effector::kHeadTop] == "HeadTop" &&
                  kNames[effector::kLeftFootPivot] == "LFP" && kNames[effector::kProp] == "Prop" &&
                  kNames[effector::kReference] == "Reference",
              "the effector indices follow the table");

// Bit i set: effector index i is in the subset.
constexpr std::uint32_t mask_of(std::initializer_list<effector::index> members) {
    std::uint32_t mask = 0;
    for (const effector::index member : members) {
        // Only indices below 32 fit. kReference is 32, so adding it to a constexpr mask would not
        // compile.
        mask |= std::uint32_t{1} << member;
    }
    return mask;
}

using namespace effector;
constexpr std::uint32_t kLeafMask =
    mask_of({kLeftToe, kRightToe, kLeftHeel, kRightHeel, kLeftFinger, kRightFinger, kHeadTop,
             kLeftFootPivot, kRightFootPivot});
constexpr std::uint32_t kSensorMask =
    mask_of({kHips,     kLeftThigh,   kRightThigh,    kLeftLeg,        kRightLeg,
             kLeftFoot, kRightFoot,   kLeftShoulder,  kRightShoulder,  kLeftArm,
             kRightArm, kLeftForearm, kRightForearm,  kLeftHand,       kRightHand,
             kChest,    kHead,        kLeftFootPivot, kRightFootPivot, kProp});
constexpr unsigned long kMaskBits = 32;

// The bound comes first because shifting a 32-bit value by 32 or more is undefined; kReference and
// anything above it are simply in no mask.
bool in_mask(std::uint32_t mask, unsigned long index) {
    return index < kMaskBits && ((mask >> index) & 1u) != 0;
}

// Accepts decimal digits only, leading zeros included, up to 4294967295 even where unsigned long
// is wider. On failure number is left untouched.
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

// Filled during dynamic initialization, so static initializers in other source files must not rely
// on it.
const EffectorName kEffectorName = [] {
    EffectorName names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = kNames[i];
    }
    return names;
}();

namespace track::impl {

std::string effector_name(unsigned long index) {
    return index < kEffectorName.size() ? kEffectorName[index] : kEffectorName[0];
}

// An exact, case-sensitive linear search. A result of 0 does not tell an unknown name from a match
// with entry 0.
unsigned long effector_key(const std::string& name) {
    for (unsigned long i = 0; i < kEffectorName.size(); ++i) {
        if (kEffectorName[i] == name) {
            return i;
        }
    }
    return 0;
}

bool is_leaf_effector(unsigned long index) {
    return in_mask(kLeafMask, index);
}

bool is_pivot_effector(unsigned long index) {
    // Relies on the toes and heels being adjacent in the enum, indices 9 to 12.
    return (index >= effector::kLeftToe && index <= effector::kRightHeel) ||
           index == effector::kLeftFinger || index == effector::kRightFinger;
}

bool is_sensor_effector(unsigned long index) {
    return in_mask(kSensorMask, index);
}

bool is_hybrid_tracker_name(const std::string& name, unsigned long& number) {
    for (std::string_view prefix : {std::string_view("RigidBody"), std::string_view("Tracker")}) {
        if (name.starts_with(prefix)) {
            // The first matching prefix decides: "Tracker12" gives 12, while "Tracker" and
            // "Tracker1a" are refused.
            return parse_number(std::string_view(name).substr(prefix.size()), number);
        }
    }
    return false;
}

} // namespace track::impl

} // namespace QTX::track
