#pragma once

#include "foundation/data_node.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QTX::track {

// A name (preset, channel or value) and the half-open run of value slots it stands for.
using NameMap = std::unordered_map<std::string, std::pair<unsigned long, unsigned long>>;

// The value slots one consumer wants. Selecting builds the index list once; per frame the
// consumer packs by walking it, or the cached list of a node's item mask in `item_index`, into
// `buffer`, so no name lookup happens per frame. A failed selection never clears an earlier one.
struct data_configurable {
    // Enabled value slots in the order they were enabled; duplicates stay.
    std::vector<unsigned long> index;
    // A selection longer than this is refused: every slot is packed for every node of every
    // frame, and a request that repeats a name could otherwise make each frame megabytes large
    // and starve every stream of its loop. Sixteen times every value is beyond any real use.
    static constexpr std::size_t kMaxEnabled = 16 * kNumDataValue;
    // OR of the channel bits of the enabled slots.
    int mask = 0;
    // Consumer's cache: item mask -> kavrelmocap::get_channel_index_list(item mask).
    std::unordered_map<int, std::vector<unsigned long>> item_index;
    // Consider every node, active or not.
    bool all = false;
    // Consumer's packing buffer for one frame.
    std::vector<char> buffer;

    void set_all(bool value) { all = value; }
    bool empty() const { return index.empty(); }
    unsigned long size() const { return index.size(); }
    const std::vector<unsigned long>& channel_index() const { return index; }
    int channel_mask() const { return mask; }

    // The channel bit owning a value slot; 0 past the last slot.
    int index_to_channel(unsigned long i) const;
    // The value name of a slot; "None" past the last slot.
    std::string_view channel_name(unsigned long i) const;
    // The channels of this selection that the sample carries; 0 means leave the node out.
    int make_item_mask(const basic_data_node<double>& node) const;

    bool set_enabled(const std::vector<unsigned long>& indices);
    bool set_enabled(int channel_mask);
    bool set_enabled(const std::vector<std::string>& names);
    // A list of names joined by a comma, a blank, or a blank then a comma.
    bool set_enabled(const std::string& text);

    bool operator==(const data_configurable&) const = default;
};

} // namespace QTX::track
