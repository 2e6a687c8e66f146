#pragma once

#include "foundation/math_euler.hpp"
#include "takes/stream/take_frame.hpp"

#include <cstdint>

namespace QTX::veltra::take {

// The reading side of a take: frame by frame, in order. The export plug-ins compile this
// declaration in, so it stays free of anything they do not build themselves.
class reader_base {
public:
    reader_base() = default;
    virtual ~reader_base() = default;
    reader_base(const reader_base&) = delete;
    reader_base& operator=(const reader_base&) = delete;

    virtual bool is_open() const = 0;
    virtual std::uint64_t& num_sample() = 0;
    virtual double& start_time() = 0;
    virtual double& end_time() = 0;
    virtual double& time_step() = 0;
    // Frame 0 restarts at the first frame; any other index must be the next one.
    virtual bool read_frame(unsigned long index, frame_map& frame) = 0;
    virtual bool close() = 0;
    // Fills the map with one sample per recorded node; read_frame needs it first.
    virtual bool make_data_map(frame_map& frame) = 0;
    virtual bool set_rotation_order(math::euler<double>::RotationOrder order) = 0;
};

} // namespace QTX::veltra::take
