/*
 * Checks the lookup between effector numbers and names, the subsets those numbers belong to, and
 * the reading of numbers from tracker names. Number 0 and the empty name stand for "none" in both
 * lookup directions.
 */
#include "foundation/track_effector_name.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace QTX::track::track::impl;

TEST(EffectorName, TableAndLookup) {
    EXPECT_EQ(effector_name(0), "");
    EXPECT_EQ(effector_name(1), "Body");
    EXPECT_EQ(effector_name(12), "RightHeel");
    EXPECT_EQ(effector_name(32), "Reference");
    EXPECT_EQ(effector_name(33), "");
    EXPECT_EQ(effector_name(1000), "");
    EXPECT_EQ(effector_key("Reference"), 32u);
    EXPECT_EQ(effector_key("Hips"), 2u);
    EXPECT_EQ(effector_key("hips"), 0u);
    EXPECT_EQ(effector_key(""), 0u);
    // The round trip also shows that the 32 names differ: two numbers sharing a name could not
    // both come back.
    for (unsigned long i = 1; i <= 32; ++i) {
        EXPECT_EQ(effector_key(effector_name(i)), i) << i;
    }
}

TEST(EffectorName, Subsets) {
    const std::vector<unsigned long> leaf = {9, 10, 11, 12, 21, 22, 28, 29, 30};
    const std::vector<unsigned long> pivot = {9, 10, 11, 12, 21, 22};
    const std::vector<unsigned long> sensor = {2,  3,  4,  5,  6,  7,  8,  13, 14, 15,
                                               16, 17, 18, 19, 20, 25, 27, 29, 30, 31};
    auto in = [](const std::vector<unsigned long>& set, unsigned long i) {
        return std::find(set.begin(), set.end(), i) != set.end();
    };
    // Runs past 32, so numbers without a name are checked to be in no subset.
    for (unsigned long i = 0; i < 40; ++i) {
        EXPECT_EQ(is_leaf_effector(i), in(leaf, i)) << i;
        EXPECT_EQ(is_pivot_effector(i), in(pivot, i)) << i;
        EXPECT_EQ(is_sensor_effector(i), in(sensor, i)) << i;
    }
}

// Leading zeros are fine, and the number may reach 4294967295, the largest 32-bit value; one more
// is refused, as are a sign, a blank or trailing text.
TEST(EffectorName, HybridTrackerNames) {
    struct row {
        std::string name;
        bool accepted;
        unsigned long number;
    };
    const std::vector<row> rows = {
        {"Tracker0", true, 0},
        {"RigidBody007", true, 7},
        {"Tracker4294967295", true, 4294967295ul},
        {"Tracker", false, 0},
        {"Tracker4294967296", false, 0},
        {"Tracker 1", false, 0},
        {"tracker1", false, 0},
        {"Tracker+1", false, 0},
        {"Tracker1x", false, 0},
        {"RigidBody", false, 0},
    };
    for (const row& r : rows) {
        // No row expects 99, so finding it afterwards shows that a refused name leaves the output
        // untouched.
        unsigned long number = 99;
        EXPECT_EQ(is_hybrid_tracker_name(r.name, number), r.accepted) << r.name;
        EXPECT_EQ(number, r.accepted ? r.number : 99ul) << r.name;
    }
}

} // namespace
