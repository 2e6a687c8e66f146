#pragma once

#include "foundation/data_node.hpp"

#include <map>

namespace QTX::veltra::take {

// One frame of a take: a sample per node key, in key order.
using frame_map = std::map<unsigned long, track::basic_data_node<double>>;

} // namespace QTX::veltra::take
