#include "foundation/lower_case.hpp"

#include <locale>

namespace QTX::veltra {

std::string lower_case(std::string text) {
    const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
    facet.tolower(text.data(), text.data() + text.size());
    return text;
}

} // namespace QTX::veltra
