/*
 * Completes each frame the inner reader delivers: a node that carries a global orientation but no
 * local one gets the local one, and its Euler angles, from the skeleton. read_frame passes a
 * successfully read frame to derive, which works in two passes over the nodes and leaves its
 * results in the sample's own value slots and flags. make_data_map sets the same flags without
 * computing values, so what is announced matches what the frames later carry. The skeleton and the
 * rotation order are state kept between calls.
 */
#include "takes/export/local_rotation_reader.hpp"

#include "foundation/data_node.hpp"

namespace QTX::veltra::take {

namespace {

using quaternion = track::hierarchy::quaternion;

quaternion read_quaternion(const track::basic_data_node<double>& node, std::size_t slot) {
    return quaternion{node.values[slot], node.values[slot + 1], node.values[slot + 2],
                      node.values[slot + 3]};
}

bool holds(const track::basic_data_node<double>& node, std::uint32_t bit) {
    return (node.flags & bit) != 0;
}

} // namespace

local_rotation_reader::local_rotation_reader(std::unique_ptr<reader_base> inner,
                                             track::hierarchy skeleton,
                                             math::euler<double>::RotationOrder order)
    : forwarding_reader(std::move(inner)), skeleton_(std::move(skeleton)), order_(order) {}

// The order is kept here as well as passed on, so the angles derived here and any the inner reader
// derives follow the same order. It applies from the next frame read; frames already handed out
// are not reworked.
bool local_rotation_reader::set_rotation_order(math::euler<double>::RotationOrder order) {
    order_ = order;
    return inner_->set_rotation_order(order);
}

// The map's samples announce the derived channels from the start, as a take that recorded them
// would.
bool local_rotation_reader::make_data_map(frame_map& frame) {
    const bool made = inner_->make_data_map(frame);
    for (auto& [key, node] : frame) {
        if (holds(node, track::kChannelGq)) {
            node.flags |= track::kChannelLq | track::kChannelEuler;
        }
    }
    return made;
}

bool local_rotation_reader::read_frame(unsigned long index, frame_map& frame) {
    if (!inner_->read_frame(index, frame)) {
        return false;
    }
    derive(frame);
    return true;
}

// Every node's global orientation goes into the skeleton before any local one is read, since a
// node's local orientation depends on its parent's.
void local_rotation_reader::derive(frame_map& frame) {
    for (const auto& [key, node] : frame) {
        if (holds(node, track::kChannelGq)) {
            skeleton_.set_current(key, read_quaternion(node, track::kSlotGq));
        }
    }
    for (auto& [key, node] : frame) {
        if (!holds(node, track::kChannelGq)) {
            continue;
        }
        // The local orientation comes before the angles because they are computed from its slot,
        // whether it was recorded or has just been written.
        if (!holds(node, track::kChannelLq)) {
            const quaternion q = skeleton_.get_local_orient(key, false);
            node.values[track::kSlotLq] = q.w;
            node.values[track::kSlotLq + 1] = q.x;
            node.values[track::kSlotLq + 2] = q.y;
            node.values[track::kSlotLq + 3] = q.z;
            node.flags |= track::kChannelLq;
        }
        if (!holds(node, track::kChannelEuler)) {
            const auto angles =
                math::quaternion_to_euler(order_, read_quaternion(node, track::kSlotLq));
            for (std::size_t i = 0; i < 3; ++i) {
                node.values[track::kSlotEuler + i] = angles[i];
            }
            node.flags |= track::kChannelEuler;
        }
    }
}

} // namespace QTX::veltra::take
