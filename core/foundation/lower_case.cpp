/*
 * Folds case in two ways: by the global C++ locale's facet for a copy, by ASCII arithmetic for a
 * comparison.
 */
#include "foundation/lower_case.hpp"

#include <algorithm>
#include <locale>

namespace QTX::veltra {

std::string lower_case(std::string text) {
    const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
    facet.tolower(text.data(), text.data() + text.size());
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // 'A' (65) + 32 is 'a' (97); UTF-8 bytes compare unchanged.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&fold](char x, char y) { return fold(x) == fold(y); });
}

} // namespace QTX::veltra
