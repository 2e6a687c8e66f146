#pragma once

#include <string>
#include <string_view>

namespace QTX::veltra {

// A text made safe to stand in HTML or XML content or in a double-quoted attribute value: '&',
// '<', '>' and '"' become entities, every other byte stays.
std::string escape_markup(std::string_view text);

} // namespace QTX::veltra
