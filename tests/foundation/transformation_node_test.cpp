#include "foundation/math_expect.hpp"
#include "foundation/transformation_node.hpp"
#include "foundation/traverse_depth_first.hpp"

#include <boost/graph/adjacency_list.hpp>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using QTX::track::LocalMode;
using QTX::track::transformation_node;
using quat = QTX::math::quaternion<double>;
using vec = QTX::math::vector<double>;
// The skeleton's own graph shape: the node is the vertex_name property.
using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS,
                                    boost::property<boost::vertex_name_t, transformation_node>,
                                    boost::no_property, boost::no_property, boost::listS>;

namespace {

using namespace math_test;

const double kH = std::sqrt(0.5);
const quat kQuarterX{kH, kH, 0, 0};
const quat kQuarterY{kH, 0, kH, 0};
const quat kQuarterZ{kH, 0, 0, kH};

transformation_node& node_at(Graph& g, int v) {
    return boost::get(boost::vertex_name, g)[v];
}

template <QTX::track::TransformMode M> void run_pass(Graph& g, LocalMode mode) {
    QTX::track::transformation_tree_visitor<M> visitor(mode);
    QTX::utility::traverse_depth_first(0, g, visitor);
    EXPECT_TRUE(visitor.path.empty());
    EXPECT_FALSE(visitor.flag);
}

// 0 (inactive root) -> 1 (active) -> 2 (active) -> 3 (inactive)
//                   -> 4 (inactive, "BodyArm") -> 5 (active)
//                   -> 6 (inactive, "Arm")
// Each node sits one unit along x from its parent; node 1 is turned a quarter about z.
Graph make_tree() {
    Graph g;
    for (int i = 0; i < 7; ++i) {
        transformation_node n;
        n.key = static_cast<std::uint64_t>(i);
        n.active = i == 1 || i == 2 || i == 5;
        n.translate = i == 0 ? vec{} : vec{1, 0, 0};
        boost::add_vertex(n, g);
    }
    node_at(g, 1).orient = kQuarterZ;
    node_at(g, 4).id = "BodyArm";
    node_at(g, 6).id = "Arm";
    for (auto [from, to] : {std::pair{0, 1}, {1, 2}, {2, 3}, {0, 4}, {4, 5}, {0, 6}}) {
        boost::add_edge(from, to, g);
    }
    return g;
}

} // namespace

TEST(TransformationNode, DefaultsAreIdentitiesAndEqualityCoversEveryField) {
    const transformation_node base;
    EXPECT_TRUE(base.active);
    EXPECT_FALSE(base.subtree_root);
    EXPECT_EQ(base.orient, quat{});
    EXPECT_EQ(base.world, QTX::math::transformation<double>{});
    EXPECT_EQ(base, transformation_node{});

    const std::function<void(transformation_node&)> changes[] = {
        [](auto& n) { n.key = 1; },
        [](auto& n) { n.id = "a"; },
        [](auto& n) { n.name = "a"; },
        [](auto& n) { n.active = false; },
        [](auto& n) { n.subtree_root = true; },
        [](auto& n) { n.time_step = 0.01; },
        [](auto& n) { n.mass = 1; },
        [](auto& n) { n.orient.x = 1; },
        [](auto& n) { n.translate.y = 1; },
        [](auto& n) { n.pose_orient.z = 1; },
        [](auto& n) { n.marker.translation.x = 1; },
        [](auto& n) { n.start.w = 0; },
        [](auto& n) { n.current.y = 1; },
        [](auto& n) { n.local.x = 1; },
        [](auto& n) { n.initial.rotation.z = 1; },
        [](auto& n) { n.marker_offset.w = 0; },
        [](auto& n) { n.world.translation.z = 1; },
        [](auto& n) { n.pre.y = 1; },
        [](auto& n) { n.post.x = 1; },
        [](auto& n) { n.mass = std::nan(""); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        transformation_node changed;
        changes[i](changed);
        EXPECT_NE(changed, base) << "change " << i;
        EXPECT_TRUE(changed != base) << "change " << i;
    }
}

TEST(TransformationNode, StartThenCurrentByMode) {
    const quat s{0.5, 0.5, 0.5, 0.5};
    const quat q{0.5, -0.5, 0.5, 0.5};
    for (LocalMode mode : {QTX::track::LocalDirect, QTX::track::LocalPose}) {
        transformation_node n;
        n.orient = kQuarterX;
        n.set_start(mode, s);
        EXPECT_EQ(n.start, s);
        EXPECT_EQ(n.pre, quat{});
        EXPECT_EQ(n.post, quat{});
        n.set_current(mode, q);
        EXPECT_EQ(n.current, q);
    }
    {
        // A node reporting exactly its start orientation takes its configured orient.
        transformation_node n;
        n.orient = kQuarterX;
        n.set_start(QTX::track::LocalStart, s);
        n.set_current(QTX::track::LocalStart, s);
        expect_quat_near(n.current, kQuarterX);
    }
    {
        // Mode 2 re-expresses the orient in the start frame: a quarter turn about x seen after
        // a quarter turn about z is a quarter turn about -y.
        transformation_node n;
        n.orient = kQuarterX;
        n.set_start(QTX::track::LocalStartBoth, kQuarterZ);
        n.set_current(QTX::track::LocalStartBoth, kQuarterZ);
        expect_quat_near(n.current, quat{kH, 0, -kH, 0});
    }
    {
        // Mode 4 corrects on the right by the marker offset.
        transformation_node n;
        n.marker_offset = kQuarterY;
        n.set_start(QTX::track::LocalMarker, s);
        EXPECT_EQ(n.pre, quat{});
        EXPECT_EQ(n.post, kQuarterY);
        n.set_current(QTX::track::LocalMarker, kQuarterZ);
        expect_quat_near(n.current, kQuarterZ * kQuarterY);
    }
}

TEST(TransformationNode, HeadingModeRemovesTheStartHeading) {
    // Start turned about y then tilted: only the turn about y is taken out on the left.
    const quat tilt{std::cos(0.2), std::sin(0.2), 0, 0};
    const quat s = kQuarterY * tilt;
    transformation_node n;
    n.set_start(QTX::track::LocalHeading, s);
    expect_quat_near(n.pre, QTX::math::conj(kQuarterY));
    n.set_current(QTX::track::LocalHeading, s);
    expect_quat_near(n.current, quat{});

    // s·conj(O) with no w and y: no heading, so the identity stands in.
    transformation_node h;
    h.orient = kQuarterZ;
    const quat half_x{0, 1, 0, 0};
    const quat start = half_x * kQuarterZ;
    h.set_start(QTX::track::LocalHeading, start);
    EXPECT_EQ(h.pre, quat{});
    expect_quat_near(h.post, QTX::math::conj(start) * kQuarterZ);
}

TEST(TransformationNode, UnknownModeKeepsCorrections) {
    transformation_node n;
    n.pre = kQuarterX;
    n.post = kQuarterY;
    const auto mode = static_cast<LocalMode>(7);
    n.set_start(mode, kQuarterZ);
    EXPECT_EQ(n.start, kQuarterZ);
    EXPECT_EQ(n.pre, kQuarterX);
    EXPECT_EQ(n.post, kQuarterY);
    n.set_current(mode, kQuarterZ);
    expect_quat_near(n.current, kQuarterX * kQuarterZ * kQuarterY);
}

TEST(TransformationPasses, InitialPassMarksSubtreeRootsAndComposesRestTransforms) {
    Graph g = make_tree();
    run_pass<QTX::track::TransformInitial>(g, QTX::track::LocalDirect);
    for (int v = 0; v < 7; ++v) {
        EXPECT_EQ(node_at(g, v).subtree_root, v == 1 || v == 5) << "vertex " << v;
    }
    // Node 1 is turned a quarter about z, so node 2's offset along x points along y.
    expect_vec_near(node_at(g, 1).initial.translation, vec{1, 0, 0});
    expect_vec_near(node_at(g, 2).initial.translation, vec{1, 1, 0});
    expect_vec_near(node_at(g, 3).initial.translation, vec{1, 2, 0});
    expect_quat_near(node_at(g, 3).initial.rotation, kQuarterZ);

    // Modes without rest transforms only mark.
    Graph h = make_tree();
    run_pass<QTX::track::TransformInitial>(h, QTX::track::LocalStart);
    EXPECT_TRUE(node_at(h, 1).subtree_root);
    EXPECT_EQ(node_at(h, 2).initial, QTX::math::transformation<double>{});
}

// The rest rotation includes the pose orientation, so children compose on it.
TEST(TransformationPasses, InitialPassComposesChildrenOnThePoseOrientation) {
    Graph g = make_tree();
    node_at(g, 1).pose_orient = kQuarterY;
    run_pass<QTX::track::TransformInitial>(g, QTX::track::LocalDirect);
    expect_quat_near(node_at(g, 1).initial.rotation, kQuarterZ * kQuarterY);
    expect_quat_near(node_at(g, 2).initial.rotation, kQuarterZ * kQuarterY);
    // Node 2's offset along x is turned by y (to -z), then by z (staying -z).
    expect_vec_near(node_at(g, 2).initial.translation, vec{1, 0, -1});
    expect_vec_near(node_at(g, 1).initial.translation, vec{1, 0, 0});
}

TEST(TransformationPasses, FramePassInDirectModeChainsOrients) {
    Graph g = make_tree();
    node_at(g, 2).orient = kQuarterX;
    run_pass<QTX::track::TransformInitial>(g, QTX::track::LocalDirect);
    run_pass<QTX::track::TransformFrame>(g, QTX::track::LocalDirect);
    expect_quat_near(node_at(g, 1).world.rotation, kQuarterZ);
    expect_quat_near(node_at(g, 2).world.rotation, kQuarterZ * kQuarterX);
    expect_quat_near(node_at(g, 3).world.rotation, kQuarterZ * kQuarterX);
    expect_vec_near(node_at(g, 3).world.translation, vec{1, 2, 0});
}

TEST(TransformationPasses, FramePassInStartModeLeavesWorld) {
    Graph g = make_tree();
    run_pass<QTX::track::TransformInitial>(g, QTX::track::LocalStart);
    const QTX::math::transformation<double> sentinel{kQuarterY, vec{4, 5, 6}};
    for (int v = 0; v < 7; ++v) {
        node_at(g, v).world = sentinel;
    }
    node_at(g, 2).current = kQuarterX;
    run_pass<QTX::track::TransformFrame>(g, QTX::track::LocalStart);
    for (int v = 0; v < 7; ++v) {
        EXPECT_EQ(node_at(g, v).world, sentinel) << "vertex " << v;
    }
    // Node 2's parent frame is node 1's current (identity) times its own orient (identity).
    expect_quat_near(node_at(g, 2).local, kQuarterX);
    expect_quat_near(node_at(g, 1).local, QTX::math::conj(kQuarterZ));
}

TEST(TransformationPasses, MarkerModeInactiveNodeFollowsItsParentRigidly) {
    Graph g = make_tree();
    node_at(g, 2).marker.rotation = kQuarterX;
    run_pass<QTX::track::TransformInitial>(g, QTX::track::LocalMarker);
    // Active nodes inside a subtree get the marker offset that undoes their marker from the rest
    // pose (node 2 rests turned a quarter about z) and take it as their right correction.
    expect_quat_near(node_at(g, 2).marker_offset, QTX::math::conj(kQuarterX) * kQuarterZ);
    expect_quat_near(node_at(g, 2).post, node_at(g, 2).marker_offset);
    EXPECT_EQ(node_at(g, 4).marker_offset, quat{});
    node_at(g, 2).current = kQuarterY;
    node_at(g, 3).orient = kQuarterX;
    node_at(g, 3).current = quat{0, 0, 0, 1};
    node_at(g, 4).current = kQuarterZ;
    run_pass<QTX::track::TransformFrame>(g, QTX::track::LocalMarker);
    // Node 3 lies below subtree root 1 and is inactive.
    expect_quat_near(node_at(g, 3).current, kQuarterY * kQuarterX);
    EXPECT_EQ(node_at(g, 3).local, quat{});
    // Node 4 is inactive too but no subtree root lies above it.
    expect_quat_near(node_at(g, 4).local, kQuarterZ);
    expect_quat_near(node_at(g, 4).current, kQuarterZ);
}

TEST(TransformationPasses, StartPosePassRewritesMarkersInPoseModeOnly) {
    const quat tilt{std::cos(0.3), 0, 0, std::sin(0.3)};
    const QTX::math::transformation<double> sentinel{tilt, vec{7, 8, 9}};
    for (LocalMode mode : {QTX::track::LocalPose, QTX::track::LocalDirect}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Graph g = make_tree();
        run_pass<QTX::track::TransformInitial>(g, mode);
        for (int v = 1; v < 7; ++v) {
            node_at(g, v).marker = sentinel;
        }
        run_pass<QTX::track::TransformStartPose>(g, mode);
        if (mode != QTX::track::LocalPose) {
            for (int v = 1; v < 7; ++v) {
                EXPECT_EQ(node_at(g, v).marker, sentinel) << "vertex " << v;
            }
            continue;
        }
        // Subtree root 1 with an identity start below an identity root marker: the working
        // rotation becomes a quarter turn about y and the marker its inverse.
        expect_quat_near(node_at(g, 1).marker.rotation, QTX::math::conj(kQuarterY));
        // Inside the subtree an inactive node gets the identity.
        EXPECT_EQ(node_at(g, 3).marker.rotation, quat{});
        // Outside any subtree: a "Body" node is reset, any other inactive node keeps its own.
        EXPECT_EQ(node_at(g, 4).marker.rotation, quat{});
        EXPECT_EQ(node_at(g, 6).marker.rotation, tilt);
        // Translations are never touched.
        for (int v = 1; v < 7; ++v) {
            EXPECT_EQ(node_at(g, v).marker.translation, sentinel.translation) << "vertex " << v;
        }
    }
}

// Known answers of the pose-mode marker rewrite with a turned root marker and a turned start.
TEST(TransformationPasses, StartPosePassTakesTheWorkingRotationFromParentMarkerAndStart) {
    const auto pose = QTX::track::LocalPose;
    Graph g = make_tree();
    run_pass<QTX::track::TransformInitial>(g, pose);
    node_at(g, 0).marker.rotation = kQuarterZ;
    node_at(g, 1).start = kQuarterX;
    run_pass<QTX::track::TransformStartPose>(g, pose);
    // Root marker N (quarter about z), start S (quarter about x): the heading of N·S is a quarter
    // about y, so the working rotation is a half turn about y, then conj(N) twice: a half turn
    // about x. The marker is its conjugate times the start.
    EXPECT_EQ(node_at(g, 0).marker.rotation, kQuarterZ);
    expect_quat_near(node_at(g, 1).marker.rotation, quat{-kH, kH, 0, 0});
    // Node 2 (active, start identity) inside the same subtree.
    expect_quat_near(node_at(g, 2).marker.rotation, quat{0, 1, 0, 0});

    // An active start vertex is no subtree root: its marker becomes its start.
    Graph h = make_tree();
    node_at(h, 0).active = true;
    run_pass<QTX::track::TransformInitial>(h, pose);
    ASSERT_FALSE(node_at(h, 0).subtree_root);
    const quat tilt{std::cos(0.3), 0, 0, std::sin(0.3)};
    node_at(h, 0).start = tilt;
    run_pass<QTX::track::TransformStartPose>(h, pose);
    expect_quat_near(node_at(h, 0).marker.rotation, tilt);
}
