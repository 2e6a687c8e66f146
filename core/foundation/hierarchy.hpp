#pragma once

#include "foundation/math_quaternion.hpp"
#include "foundation/math_vector.hpp"
#include "foundation/transformation_node.hpp"
#include "foundation/traverse_depth_first.hpp"

#include <boost/graph/adjacency_list.hpp>
#include <unordered_map>

namespace QTX::track {

// The skeleton: one transformation node per configured node, an edge from parent to child. The
// root is the vertex whose node key is 0. Readers apply pending orientations first, so they
// always see the transforms of the latest frame. No lock: owners guard their copy.
class hierarchy {
public:
    using quaternion = math::quaternion<double>;
    using graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS,
                                        boost::property<boost::vertex_name_t, transformation_node>,
                                        boost::no_property, boost::no_property, boost::listS>;
    using key_map = std::unordered_map<unsigned long, unsigned long>;
    using pose_map = std::unordered_map<unsigned long, quaternion>;

    explicit hierarchy(const LocalMode& local_mode);

    bool set_current(const unsigned long& key, const LocalMode& local_mode, const quaternion& q);
    bool set_current(const unsigned long& key, const quaternion& q);
    bool set_current_pose(const pose_map& pose);
    bool set_start_pose(const pose_map& pose);

    bool apply();
    bool apply_transformation();
    bool initialize();
    bool initialize_transformation();
    bool set_local_mode(const LocalMode& local_mode);

    quaternion get_local_orient(const unsigned long& key, bool with_orient);
    transformation_node get_node(const unsigned long& key);
    math::vector<double> get_world_translate(const unsigned long& key);

    graph& dag();
    key_map& list();
    const graph& dag() const { return dag_; }
    const key_map& list() const { return list_; }
    const LocalMode& local_mode() const { return mode_; }

private:
    transformation_node* find(const unsigned long& key);
    void apply_if_dirty();

    LocalMode mode_;
    graph dag_;
    key_map list_;
    transformation_tree_visitor<TransformFrame> visitor_;
    // Kept between frames so the per-frame pass allocates nothing.
    utility::depth_first_scratch<graph> walk_;
    bool dirty_ = true;
};

} // namespace QTX::track
