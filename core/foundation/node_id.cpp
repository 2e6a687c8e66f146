/*
 * Checks node keys and ids; an id is valid when cleaning it changes nothing, so both id functions
 * share one rule.
 */
#include "foundation/node_id.hpp"

#include <algorithm>

namespace QTX::veltra {

namespace {

// ASCII only, whatever the process locale says.
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_id_char(char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

bool is_valid_key(std::uint64_t key) {
    return key != 0;
}

std::string make_valid_id(const std::string& text) {
    // "9 my node-1" starts at 'm' and ends as "mynode-1"; without a letter the id is empty.
    const auto first = std::find_if(text.begin(), text.end(), is_ascii_letter);
    std::string id(first, text.end());
    id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return !is_id_char(c); }), id.end());
    return id;
}

bool is_valid_id(const std::string& text) {
    // Empty text survives cleaning unchanged, hence its own test.
    return !text.empty() && make_valid_id(text) == text;
}

} // namespace QTX::veltra
