/*
 * Keeps a tree of orientations and works out its transforms lazily. Setting a current orientation
 * only stores it in its node and raises dirty_; the first reader afterwards runs the frame pass
 * from the root, so many writes between two reads cost one walk. The start and initial passes run
 * at once inside their own calls and leave dirty_ raised, so a frame pass still follows. The
 * passes share walk_ as scratch space, so one must end before the next begins. In LocalDirect mode
 * the frame pass is skipped and the flag is simply cleared.
 */
#include "foundation/hierarchy.hpp"

#include "foundation/traverse_depth_first.hpp"

namespace QTX::track {

hierarchy::hierarchy(const LocalMode& local_mode) : mode_(local_mode), visitor_(local_mode) {}

transformation_node* hierarchy::find(const unsigned long& key) {
    const auto it = list_.find(key);
    if (it == list_.end()) {
        return nullptr;
    }
    // The pointer leads into the graph's vertex vector, so adding or removing a vertex can
    // invalidate it: use it before the graph changes.
    return &boost::get(boost::vertex_name, dag_, it->second);
}

bool hierarchy::set_current(const unsigned long& key, const LocalMode& local_mode,
                            const quaternion& q) {
    transformation_node* node = find(key);
    if (node == nullptr) {
        return false;
    }
    node->set_current(local_mode, q);
    dirty_ = true;
    return true;
}

bool hierarchy::set_current(const unsigned long& key, const quaternion& q) {
    return set_current(key, mode_, q);
}

namespace {

struct pose_use {
    std::size_t used = 0;
    // Every active node other than the root had an entry.
    bool complete = true;
};

// Hands every pose entry to its node with apply; the root's start orientation is reset instead.
template <typename Apply>
pose_use distribute(hierarchy::graph& g, const hierarchy::key_map& keys,
                    const hierarchy::pose_map& pose, Apply apply) {
    pose_use use;
    for (const auto& [key, vertex] : keys) {
        transformation_node& node = boost::get(boost::vertex_name, g, vertex);
        // The root is passed over before the lookup, so an entry for key 0 is not counted as used
        // and fails the callers' size check.
        if (key == 0) {
            node.start = hierarchy::quaternion{};
            continue;
        }
        const auto it = pose.find(key);
        if (it != pose.end()) {
            apply(node, it->second);
            ++use.used;
        } else if (node.active) {
            use.complete = false;
        }
    }
    return use;
}

} // namespace

bool hierarchy::set_current_pose(const pose_map& pose) {
    const pose_use use = distribute(
        dag_, list_, pose, [this](auto& node, const quaternion& q) { node.set_current(mode_, q); });
    // Matching entries are already in their nodes at this point. With nodes 0, 1 and 2, a pose for
    // 1, 2 and 9 gives used 2 against size 3, hence false; a pose for 1 alone fails through
    // complete when node 2 is active.
    if (pose.empty() || use.used != pose.size() || !use.complete) {
        return false;
    }
    dirty_ = true;
    return true;
}

bool hierarchy::set_start_pose(const pose_map& pose) {
    const pose_use use = distribute(
        dag_, list_, pose, [this](auto& node, const quaternion& q) { node.set_start(mode_, q); });
    // A start pose may leave active nodes out: complete is not consulted here.
    if (pose.empty() || use.used != pose.size()) {
        return false;
    }
    dirty_ = true;
    const auto root = list_.find(0);
    if (root == list_.end()) {
        return false;
    }
    transformation_tree_visitor<TransformStartPose> pass(mode_);
    utility::traverse_depth_first(root->second, dag_, pass, walk_);
    return true;
}

bool hierarchy::apply() {
    return apply_transformation();
}

bool hierarchy::apply_transformation() {
    if (mode_ != LocalDirect && !list_.empty()) {
        const auto root = list_.find(0);
        if (root == list_.end()) {
            // Without a root there is nowhere to start, so this succeeds only when nothing was
            // pending, and dirty_ keeps its value.
            return !dirty_;
        }
        utility::traverse_depth_first(root->second, dag_, visitor_, walk_);
    }
    dirty_ = false;
    return true;
}

bool hierarchy::initialize() {
    return initialize_transformation();
}

bool hierarchy::initialize_transformation() {
    dirty_ = true;
    for (const auto& [key, vertex] : list_) {
        transformation_node& node = boost::get(boost::vertex_name, dag_, vertex);
        if (key == 0) {
            node.start = quaternion{};
        } else {
            node.set_start(mode_, quaternion{});
        }
    }
    if (!list_.empty()) {
        const auto root = list_.find(0);
        if (root == list_.end()) {
            return false;
        }
        transformation_tree_visitor<TransformInitial> pass(mode_);
        utility::traverse_depth_first(root->second, dag_, pass, walk_);
    }
    // The old visitor was built with the mode of its time; a new one makes later frame passes
    // follow the mode set_local_mode may just have stored.
    visitor_ = transformation_tree_visitor<TransformFrame>(mode_);
    return true;
}

bool hierarchy::set_local_mode(const LocalMode& local_mode) {
    mode_ = local_mode;
    return initialize();
}

void hierarchy::apply_if_dirty() {
    if (dirty_) {
        apply_transformation();
    }
}

hierarchy::quaternion hierarchy::get_local_orient(const unsigned long& key, bool with_orient) {
    apply_if_dirty();
    const transformation_node* node = find(key);
    if (node == nullptr) {
        return quaternion{};
    }
    if (mode_ == LocalDirect) {
        // No pass runs in this mode, so the orientation last set is the answer and with_orient has
        // no effect.
        return node->current;
    }
    return with_orient ? node->orient * node->local : node->local;
}

transformation_node hierarchy::get_node(const unsigned long& key) {
    apply_if_dirty();
    const transformation_node* node = find(key);
    return node == nullptr ? transformation_node{} : *node;
}

math::vector<double> hierarchy::get_world_translate(const unsigned long& key) {
    apply_if_dirty();
    const transformation_node* node = find(key);
    return node == nullptr ? math::vector<double>{} : node->world.translation;
}

// Edits made through the returned reference do not raise dirty_. The const overload hands out the
// graph without applying pending orientations.
hierarchy::graph& hierarchy::dag() {
    apply_if_dirty();
    return dag_;
}

hierarchy::key_map& hierarchy::list() {
    apply_if_dirty();
    return list_;
}

} // namespace QTX::track
