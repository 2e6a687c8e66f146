#pragma once

#include "takes/stream/take_reader_base.hpp"

#include <memory>
#include <utility>

namespace QTX::veltra::take {

// The base of a reader that wraps another and changes only some of what it reads: everything it
// does not override goes to the inner reader as it is.
class forwarding_reader : public reader_base {
public:
    bool is_open() const override { return inner_->is_open(); }
    std::uint64_t& num_sample() override { return inner_->num_sample(); }
    double& start_time() override { return inner_->start_time(); }
    double& end_time() override { return inner_->end_time(); }
    double& time_step() override { return inner_->time_step(); }
    bool read_frame(unsigned long index, frame_map& frame) override {
        return inner_->read_frame(index, frame);
    }
    bool close() override { return inner_->close(); }
    bool make_data_map(frame_map& frame) override { return inner_->make_data_map(frame); }
    bool set_rotation_order(math::euler<double>::RotationOrder order) override {
        return inner_->set_rotation_order(order);
    }

protected:
    // `inner` must not be null.
    explicit forwarding_reader(std::unique_ptr<reader_base> inner) : inner_(std::move(inner)) {}

    std::unique_ptr<reader_base> inner_;
};

} // namespace QTX::veltra::take
