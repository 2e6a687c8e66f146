/*
 * Expands a channel mask into value slots by walking the channel table in order: 0x9 gives 0 to 3,
 * then 12 to 14.
 */
#include "foundation/data_node.hpp"

namespace kavrelmocap {

std::vector<unsigned long> get_channel_index_list(int mask) {
    std::vector<unsigned long> list;
    for (const auto& c : QTX::track::kChannelTable) {
        if ((mask & c.bit) != 0) {
            for (auto i = c.first; i < c.last; ++i) {
                list.push_back(i);
            }
        }
    }
    return list;
}

} // namespace kavrelmocap
