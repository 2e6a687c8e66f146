#include "foundation/hierarchy.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using QTX::track::hierarchy;
using QTX::track::LocalMode;
using QTX::track::transformation_node;
using quaternion = QTX::math::quaternion<double>;

const double kHalf = std::sqrt(0.5);
// A quarter turn about z.
const quaternion kQuarterZ{kHalf, 0, 0, kHalf};

// Root (key 0) -> 1 -> 2; node 1 is turned a quarter about z and offset along x, node 2 is
// offset along y.
void fill(hierarchy& h, bool with_root = true) {
    auto& g = h.dag();
    auto& keys = h.list();
    transformation_node root;
    transformation_node a;
    a.key = 1;
    a.orient = kQuarterZ;
    a.translate = {1, 0, 0};
    transformation_node b;
    b.key = 2;
    b.translate = {0, 1, 0};
    const auto r = boost::add_vertex(root, g);
    const auto va = boost::add_vertex(a, g);
    const auto vb = boost::add_vertex(b, g);
    boost::add_edge(r, va, g);
    boost::add_edge(va, vb, g);
    if (with_root) {
        keys[0] = r;
    }
    keys[1] = va;
    keys[2] = vb;
}

void expect_near(const QTX::math::vector<double>& v, double x, double y, double z) {
    EXPECT_NEAR(v.x, x, 1e-12);
    EXPECT_NEAR(v.y, y, 1e-12);
    EXPECT_NEAR(v.z, z, 1e-12);
}

TEST(Hierarchy, UnknownKeysGiveNeutralResults) {
    hierarchy h(static_cast<LocalMode>(5));
    fill(h);
    EXPECT_EQ(h.get_local_orient(7, true), quaternion{});
    expect_near(h.get_world_translate(7), 0, 0, 0);
    EXPECT_EQ(h.get_node(7), transformation_node{});
    EXPECT_FALSE(h.set_current(7, quaternion{}));
}

TEST(Hierarchy, WorldTransformsComposeFromTheRoot) {
    hierarchy h(static_cast<LocalMode>(5));
    fill(h);
    ASSERT_TRUE(h.initialize());
    // Node 2 sits one unit along y of a frame turned a quarter about z: back at the origin.
    expect_near(h.get_world_translate(1), 1, 0, 0);
    expect_near(h.get_world_translate(2), 0, 0, 0);
}

TEST(Hierarchy, CurrentPoseNeedsEveryEntryUsedAndEveryActiveNode) {
    hierarchy h(static_cast<LocalMode>(5));
    fill(h);
    ASSERT_TRUE(h.initialize());
    EXPECT_FALSE(h.set_current_pose({}));
    EXPECT_FALSE(h.set_current_pose({{0, kQuarterZ}, {1, kQuarterZ}, {2, kQuarterZ}}));
    EXPECT_FALSE(h.set_current_pose({{1, kQuarterZ}}));
    ASSERT_TRUE(h.set_current_pose({{1, kQuarterZ}, {2, quaternion{}}}));
    // The next read applies the frame: node 1 now turns its child a further quarter.
    expect_near(h.get_world_translate(2), 1, -1, 0);
    EXPECT_EQ(h.get_local_orient(1, false), kQuarterZ);
}

TEST(Hierarchy, StartPoseWithUnknownKeyFailsButKeepsMatchedStarts) {
    hierarchy h(static_cast<LocalMode>(1));
    fill(h);
    ASSERT_TRUE(h.initialize());
    EXPECT_FALSE(h.set_start_pose({{1, kQuarterZ}, {9, kQuarterZ}}));
    EXPECT_EQ(h.get_node(1).start, kQuarterZ);
}

TEST(Hierarchy, DirectModeOnlyClearsDirtyAndReturnsCurrent) {
    hierarchy h(static_cast<LocalMode>(0));
    fill(h);
    ASSERT_TRUE(h.set_current(1, kQuarterZ));
    EXPECT_TRUE(h.apply());
    EXPECT_EQ(h.get_local_orient(1, true), kQuarterZ);
    // No pass ran: world transforms stay as made.
    expect_near(h.get_world_translate(2), 0, 0, 0);
}

TEST(Hierarchy, MissingRootMakesPassesFail) {
    hierarchy h(static_cast<LocalMode>(2));
    fill(h, false);
    EXPECT_FALSE(h.initialize());
    EXPECT_FALSE(h.set_start_pose({{1, kQuarterZ}}));
    EXPECT_FALSE(h.apply());
    // Still dirty: a second attempt fails the same way.
    EXPECT_FALSE(h.apply());
}

TEST(Hierarchy, StartPoseThenCurrentGivesConfiguredOrient) {
    hierarchy h(static_cast<LocalMode>(1));
    fill(h);
    ASSERT_TRUE(h.initialize());
    // A node that reports exactly its start orientation gets its configured orient.
    const quaternion start{kHalf, kHalf, 0, 0};
    ASSERT_TRUE(h.set_start_pose({{1, start}, {2, start}}));
    ASSERT_TRUE(h.set_current_pose({{1, start}, {2, start}}));
    const quaternion q = h.get_node(1).current;
    EXPECT_NEAR(q.w, kQuarterZ.w, 1e-12);
    EXPECT_NEAR(q.z, kQuarterZ.z, 1e-12);
}

} // namespace
