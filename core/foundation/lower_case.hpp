#pragma once

#include <string>

namespace QTX::veltra {

// The text with its ASCII letters in lower case, as the classic locale folds them: names, types
// and file extensions compare without regard to case, whatever C locale a script has chosen.
std::string lower_case(std::string text);

} // namespace QTX::veltra
