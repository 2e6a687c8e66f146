#pragma once

#include "shared_data/plugin/data_stream.hpp"

#include <cstdint>
#include <map>

namespace QTX::veltra {

// Narrows each template node's channel set to the groups of the store that carry data (a view
// that differs from its reference somewhere); true when any set changed.
bool remove_zero_streams(const track::offline::basic_data_stream<double>& stream,
                         std::map<std::uint64_t, track::basic_data_node<double>>& frame);

} // namespace QTX::veltra
