#pragma once

#include <string>
#include <string_view>

namespace QTX::veltra {

// The text with its ASCII letters in lower case, as the classic locale folds them: names, types
// and file extensions compare without regard to case, whatever C locale a script has chosen.
std::string lower_case(std::string text);

// Equal once ASCII letters are folded to one case (protocol names: HTTP header names, host
// names, schemes), whatever locale is in force.
bool equal_ignoring_case(std::string_view a, std::string_view b);

} // namespace QTX::veltra
