/*
 * Widens one node's packed floats to double, with the channel table telling which value slots each
 * mask bit fills.
 */
#include "takes/stream/unpack_data_node.hpp"

namespace QTX::veltra::bus_protocol {

const float* unpack_data_node(int mask, const float* in, track::basic_data_node<double>& node) {
    node.flags = static_cast<std::uint32_t>(mask);
    if (mask == 0) {
        return in;
    }
    for (const track::channel_definition& channel : track::kChannelTable) {
        // An absent channel takes up no input, so `in` stays put here.
        if ((mask & channel.bit) == 0) {
            continue;
        }
        for (auto i = channel.first; i < channel.last; ++i) {
            node.values[i] = static_cast<double>(*in++);
        }
    }
    return in;
}

} // namespace QTX::veltra::bus_protocol
