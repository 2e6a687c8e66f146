#pragma once

#include <cstdint>
#include <string>

namespace QTX::veltra {

// A node key names a node; 0 means none.
bool is_valid_key(std::uint64_t key);

// A valid id is non-empty, begins with an ASCII letter and holds only ASCII letters, digits,
// "_" and "-". make_valid_id drops what comes before the first letter and every other character
// outside that set; the result may be empty.
std::string make_valid_id(const std::string& text);
bool is_valid_id(const std::string& text);

} // namespace QTX::veltra
