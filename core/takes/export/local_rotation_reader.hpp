#pragma once

#include "foundation/hierarchy.hpp"
#include "takes/export/forwarding_reader.hpp"

#include <cstdint>
#include <memory>

namespace QTX::veltra::take {

// A take reader for takes that recorded global orientations (Gq) without the local ones: every
// node's local orientation (Lq) and its Euler angles (r) are worked out as the live system works
// them out, through the take's skeleton, so that a skeleton export carries the take's motion.
// Channels a sample already holds stay as recorded; everything else is the inner reader's.
class local_rotation_reader final : public forwarding_reader {
public:
    // `inner` must not be null; the skeleton is the take's, in the local mode the live system
    // uses.
    local_rotation_reader(std::unique_ptr<reader_base> inner, track::hierarchy skeleton,
                          math::euler<double>::RotationOrder order);

    bool read_frame(unsigned long index, frame_map& frame) override;
    bool make_data_map(frame_map& frame) override;
    bool set_rotation_order(math::euler<double>::RotationOrder order) override;

private:
    void derive(frame_map& frame);

    track::hierarchy skeleton_;
    math::euler<double>::RotationOrder order_;
};

} // namespace QTX::veltra::take
