#pragma once

#include <array>
#include <boost/graph/properties.hpp>
#include <concepts>
#include <cstddef>
#include <string>
#include <vector>

namespace QTX::track {

// The effector indices, in the order of kEffectorName.
namespace effector {
enum index : unsigned long {
    kNone,
    kBody,
    kHips,
    kLeftThigh,
    kRightThigh,
    kLeftLeg,
    kRightLeg,
    kLeftFoot,
    kRightFoot,
    kLeftToe,
    kRightToe,
    kLeftHeel,
    kRightHeel,
    kLeftShoulder,
    kRightShoulder,
    kLeftArm,
    kRightArm,
    kLeftForearm,
    kRightForearm,
    kLeftHand,
    kRightHand,
    kLeftFinger,
    kRightFinger,
    kSpineLow,
    kSpineMid,
    kChest,
    kNeck,
    kHead,
    kHeadTop,
    kLeftFootPivot,
    kRightFootPivot,
    kProp,
    kReference,
    kCount
};
} // namespace effector

// Skeleton segment names; the index is the effector index and entry 0 stands for none.
using EffectorName = std::array<std::string, effector::kCount>;

extern const EffectorName kEffectorName;

namespace track::impl {

std::string effector_name(unsigned long index);
unsigned long effector_key(const std::string& name);
bool is_leaf_effector(unsigned long index);
bool is_pivot_effector(unsigned long index);
bool is_sensor_effector(unsigned long index);
bool is_hybrid_tracker_name(const std::string& name, unsigned long& number);

} // namespace track::impl

// The node a vertex property stands for: the node itself, or a copy taken from a shared slot
// (under the slot's lock) when the property is one.
struct unwrap_named_node {
    template <typename T, typename N> static T apply(const N& named) {
        if constexpr (requires {
                          { named.get() } -> std::convertible_to<T>;
                      }) {
            return named.get();
        } else {
            return named;
        }
    }
};

// Finds, for each effector index, the vertex whose node carries that effector's name.
template <typename T> class effector_visitor {
public:
    explicit effector_visitor(std::vector<unsigned long>& found) : found_(found) {}

    static bool name_match(const T& node, unsigned long index) {
        const std::string name = track::impl::effector_name(index);
        return name == node.id || name == node.name;
    }

    template <typename Graph> void inorder(unsigned long vertex, Graph& g) {
        const T node = unwrap_named_node::apply<T>(get(boost::vertex_name, g, vertex));
        for (unsigned long index = 1; index < kEffectorName.size(); ++index) {
            if (name_match(node, index)) {
                if (index < found_.size()) {
                    found_[index] = vertex;
                }
                return;
            }
        }
    }

private:
    std::vector<unsigned long>& found_;
};

} // namespace QTX::track
