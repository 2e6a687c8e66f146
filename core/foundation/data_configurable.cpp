/*
 * Turns a selection given as text, names, a channel mask or slot numbers into a list of value
 * slots and the OR of their channel bits. Text is split into names, and names and masks are
 * expanded to slots. All forms end in the overload that takes slot numbers, the one place here
 * that writes the index and the mask, so its checks cover them all.
 */
#include "foundation/data_configurable.hpp"

#include <algorithm>
#include <array>

namespace QTX::track {

namespace {

struct preset {
    const char* name;
    unsigned long first;
    unsigned long last;
};

// Half-open slot ranges written by hand, so they must follow any change to the channel table:
// "sensor" covers slots 28 to 37, the channels a, m, g and temp.
constexpr std::array<preset, 8> kPreset{{
    {"all", 0, 66},
    {"preview", 0, 28},
    {"sensor", 28, 38},
    {"raw", 38, 48},
    {"time", 48, 51},
    {"error", 51, 56},
    {"bus", 56, 62},
    {"systemtime", 50, 51},
}};

// Presets first, then channel names, then value names; an earlier entry wins, which only
// matters for the single-value channels named like their value (same range either way).
NameMap make_name_map() {
    NameMap map;
    for (const auto& p : kPreset) {
        map.emplace(p.name, std::make_pair(p.first, p.last));
    }
    for (const auto& c : kChannelTable) {
        map.emplace(std::string(c.name), std::make_pair(c.first, c.last));
    }
    for (unsigned long i = 0; i < kNumDataValue; ++i) {
        map.emplace(std::string(kDataChannelName[i]), std::make_pair(i, i + 1));
    }
    return map;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads "name (sep name)*" where sep is one blank, one comma, or one blank followed by one
// comma, and nothing else; false with `names` empty unless the whole text is consumed.
bool parse_names(const std::string& text, std::vector<std::string>& names) {
    names.clear();
    std::size_t pos = 0;
    const std::size_t end = text.size();
    for (;;) {
        const std::size_t begin = pos;
        while (pos < end && is_name_char(text[pos])) {
            ++pos;
        }
        // No name where one must start: empty text, a trailing separator or one blank too many.
        // "Gq ,r" passes, but "Gq, r" fails, since the comma ends the separator.
        if (pos == begin) {
            names.clear();
            return false;
        }
        names.emplace_back(text, begin, pos - begin);
        if (pos == end) {
            return true;
        }
        if (is_blank(text[pos])) {
            ++pos;
            if (pos < end && text[pos] == ',') {
                ++pos;
            }
        } else if (text[pos] == ',') {
            ++pos;
        } else {
            names.clear();
            return false;
        }
    }
}

} // namespace

int data_configurable::index_to_channel(unsigned long i) const {
    return i < kNumDataValue ? kValueChannel[i] : 0;
}

std::string_view data_configurable::channel_name(unsigned long i) const {
    return i < kNumDataValue ? kDataChannelName[i] : std::string_view("None");
}

int data_configurable::make_item_mask(const basic_data_node<double>& node) const {
    if (all || node.active) {
        return static_cast<int>(node.flags) & mask;
    }
    return 0;
}

bool data_configurable::set_enabled(const std::vector<unsigned long>& indices) {
    if (indices.empty() || indices.size() > kMaxEnabled) {
        return false;
    }
    int bits = 0;
    for (auto i : indices) {
        if (i >= kNumDataValue) {
            return false;
        }
        bits |= kValueChannel[i];
    }
    // A caller may pass this object's own index, which then needs no copy.
    if (&indices != &index) {
        index = indices;
    }
    mask = bits;
    return true;
}

bool data_configurable::set_enabled(int channel_mask) {
    // A mask without a channel bit gives an empty list, which is refused.
    return set_enabled(kavrelmocap::get_channel_index_list(channel_mask));
}

bool data_configurable::set_enabled(const std::vector<std::string>& names) {
    static const NameMap name_map = make_name_map();
    if (names.empty()) {
        return false;
    }
    std::vector<unsigned long> list;
    for (const auto& name : names) {
        const auto found = name_map.find(name);
        if (found == name_map.end()) {
            // Unknown names are skipped: "bogus" with "r" selects slots 12 to 14. When no name is
            // known, the empty list is refused below.
            continue;
        }
        for (auto i = found->second.first; i < found->second.second; ++i) {
            list.push_back(i);
        }
        // Checked after each name so that a long request stops early: "all" repeated 17 times
        // reaches 1122 slots, over the limit of 1056.
        if (list.size() > kMaxEnabled) {
            return false;
        }
    }
    return set_enabled(list);
}

bool data_configurable::set_enabled(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    std::vector<std::string> names;
    if (!parse_names(text, names)) {
        return false;
    }
    return set_enabled(names);
}

} // namespace QTX::track
