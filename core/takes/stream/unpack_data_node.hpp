#pragma once

#include "foundation/data_node.hpp"

namespace QTX::veltra::bus_protocol {

// Unpacks one node's float32 values, channel by channel in ascending bit order, into their value
// slots; the node's flags become `mask`. Slots of channels absent from the mask keep their values.
// Returns the position just past the node's values.
const float* unpack_data_node(int mask, const float* in, track::basic_data_node<double>& node);

} // namespace QTX::veltra::bus_protocol
