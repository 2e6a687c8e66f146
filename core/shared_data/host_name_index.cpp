/*
 * Keeps a set of addresses under each case-folded name, so adding, removing and searching meet at
 * the same key whatever the letter case.
 */
#include "shared_data/host_name_index.hpp"

#include <locale>

namespace QTX::veltra {

namespace {

// Two names fold alike exactly when a case-insensitive comparison in the same locale finds
// them equal, character by character.
std::string folded(const std::string& name) {
    // A default-constructed locale copies the global one; if that changed between add and remove,
    // the folded keys could differ.
    const std::locale locale;
    std::string key(name);
    for (char& c : key) {
        c = std::toupper(c, locale);
    }
    return key;
}

} // namespace

void host_name_index::add(const std::string& name, address_v4 address) {
    if (!name.empty()) {
        addresses_[folded(name)].insert(address);
    }
}

void host_name_index::remove(const std::string& name, address_v4 address) {
    if (name.empty()) {
        return;
    }
    const auto found = addresses_.find(folded(name));
    if (found == addresses_.end()) {
        return;
    }
    found->second.erase(address);
    // Dropping the emptied set keeps names without addresses from piling up.
    if (found->second.empty()) {
        addresses_.erase(found);
    }
}

std::optional<host_name_index::address_v4>
host_name_index::other_address(const std::string& name, address_v4 address) const {
    if (name.empty()) {
        return std::nullopt;
    }
    const auto found = addresses_.find(folded(name));
    if (found == addresses_.end()) {
        return std::nullopt;
    }
    // With A and B kept, A gives B; with only A kept, it gives nothing. Which of several others
    // comes back is unspecified.
    for (const address_v4& at : found->second) {
        if (at != address) {
            return at;
        }
    }
    return std::nullopt;
}

} // namespace QTX::veltra
