#pragma once

#include "foundation/math_quaternion.hpp"
#include "foundation/math_transformation.hpp"
#include "foundation/math_vector.hpp"

#include <boost/graph/properties.hpp>
#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

namespace QTX::track {

// How a node's start and current orientations combine (the "local_mode" setting). Values
// outside 0..5 are accepted and leave a node's corrections as they are.
enum LocalMode : int {
    LocalDirect = 0,    // current as it arrives
    LocalStart = 1,     // relative to the start orientation, then the configured orient
    LocalStartBoth = 2, // relative to the start orientation on both sides
    LocalHeading = 3,   // relative to the heading of the start orientation
    LocalMarker = 4,    // corrected by the marker offset of the initial pass
    LocalPose = 5,      // as it arrives; the start-pose pass rewrites the markers
};

// The three passes over the hierarchy.
enum TransformMode : int {
    TransformInitial = 0,
    TransformStartPose = 1,
    TransformFrame = 2,
};

// One vertex of the skeleton hierarchy: its configured geometry, the orientations that arrive
// for it and what the passes derive from them.
struct transformation_node {
    using quaternion = math::quaternion<double>;
    using vector = math::vector<double>;
    using transformation = math::transformation<double>;

    std::uint64_t key = 0;
    std::string id;
    std::string name;
    // The configured node is active and not a bus node.
    bool active = true;
    // First active node below the root on its branch (initial pass).
    bool subtree_root = false;
    double time_step = 0;
    double mass = 0;
    quaternion orient;
    vector translate;
    quaternion pose_orient;
    transformation marker;
    quaternion start;
    quaternion current;
    quaternion local;
    transformation initial;
    quaternion marker_offset;
    transformation world;
    // Left and right corrections of incoming orientations.
    quaternion pre;
    quaternion post;

    // Stores the start orientation and derives the corrections for the mode.
    void set_start(const LocalMode& mode, const quaternion& s);
    // Stores the current orientation, corrected in every mode but LocalDirect.
    void set_current(const LocalMode& mode, const quaternion& q);

    bool operator==(const transformation_node&) const = default;
};

// State of one depth-first pass over a graph whose vertices hold transformation nodes (as the
// vertex_name property or by subscript); walked by QTX::utility::traverse_depth_first (preorder and
// postorder only).
template <TransformMode M> struct transformation_tree_visitor {
    using quaternion = math::quaternion<double>;

    LocalMode mode;
    // The walk is inside the subtree of a marked node.
    bool flag = false;
    // Working rotation of the start-pose pass.
    quaternion rotation;
    // Vertices from the start vertex to the one being visited.
    std::vector<unsigned long> path;
    // Stands in as the parent of the start vertex.
    transformation_node reference;

    explicit transformation_tree_visitor(LocalMode m) : mode(m) {}

    template <typename Vertex, typename Graph> void preorder(Vertex v, Graph& g) {
        transformation_node& node = node_at(g, v);
        const transformation_node& parent = path.empty() ? reference : node_at(g, path.back());
        if constexpr (M == TransformInitial) {
            initial_step(node, parent);
        } else if constexpr (M == TransformStartPose) {
            start_pose_step(node, parent);
        } else {
            frame_step(node, parent);
        }
        path.push_back(static_cast<unsigned long>(v));
    }

    template <typename Vertex, typename Graph> void postorder(Vertex v, Graph& g) {
        if (!path.empty()) {
            path.pop_back();
        }
        if (flag && (node_at(g, v).subtree_root || path.empty())) {
            flag = false;
            rotation = quaternion{};
        }
    }

private:
    // The node of a vertex: by subscript where the graph (or a view of it) yields nodes, else
    // from the vertex_name property, looked up by argument-dependent lookup when the pass is
    // instantiated so the graph's own accessors are seen whatever was included first.
    template <typename Graph, typename Vertex>
    static transformation_node& node_at(Graph& g, Vertex v) {
        if constexpr (requires {
                          { g[v] } -> std::same_as<transformation_node&>;
                      }) {
            return g[v];
        } else {
            using boost::get;
            return get(boost::vertex_name, g)[v];
        }
    }

    void initial_step(transformation_node& node, const transformation_node& parent) {
        if (!path.empty() && !flag && node.active) {
            node.subtree_root = true;
            flag = true;
            rotation = quaternion{};
        }
        if (mode != LocalDirect && mode != LocalMarker && mode != LocalPose) {
            return;
        }
        const quaternion r = parent.initial.rotation * node.orient;
        node.initial.translation =
            parent.initial.translation + math::rotate(parent.initial.rotation, node.translate);
        node.initial.rotation = r * node.pose_orient;
        if (flag && node.active) {
            node.marker_offset = rotation * math::conj(node.marker.rotation) *
                                 node.initial.rotation * math::conj(rotation);
            node.set_start(mode, quaternion{});
        }
    }

    void start_pose_step(transformation_node& node, const transformation_node& parent) {
        if (mode != LocalPose) {
            return;
        }
        // A quarter turn about y.
        static constexpr quaternion kQuarterTurnY{0.7071067811865476, 0, 0.7071067811865476, 0};
        const quaternion& n = parent.marker.rotation;
        const quaternion& s = node.start;
        if (!flag && node.subtree_root) {
            rotation = math::heading(n * s) * kQuarterTurnY * math::conj(n) * math::conj(n);
            flag = true;
        }
        const quaternion marked = math::conj(rotation) * s * math::conj(rotation) * rotation;
        if (flag) {
            node.marker.rotation = node.active ? marked : quaternion{};
        } else if (node.active) {
            node.marker.rotation = marked;
        } else if (node.id.starts_with("Body")) {
            node.marker.rotation = quaternion{};
        }
    }

    void frame_step(transformation_node& node, const transformation_node& parent) {
        const quaternion parent_frame = parent.current * node.orient;
        switch (mode) {
        case LocalDirect:
        case LocalPose:
            node.local = node.current;
            break;
        case LocalStart:
        case LocalStartBoth:
        case LocalHeading:
            node.local = math::conj(parent_frame) * node.current;
            return;
        case LocalMarker:
            if (!node.active && flag) {
                node.current = parent_frame;
                node.local = quaternion{};
            } else {
                node.local = math::conj(parent_frame) * node.current;
            }
            break;
        default:
            return;
        }
        node.world.rotation = parent.world.rotation * node.orient * node.local;
        node.world.translation =
            parent.world.translation + math::rotate(parent.world.rotation, node.translate);
        if (!flag && node.subtree_root) {
            flag = true;
        }
    }
};

} // namespace QTX::track
