#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QTX::format {

// U+FFFD, which stands in for every byte sequence that is not well-formed UTF-8.
inline constexpr std::string_view utf8_replacement = "\xEF\xBF\xBD";

// One step through a byte string read as UTF-8.
struct utf8_sequence {
    // Bytes the step covers (at least 1 for a non-empty text).
    std::size_t length;
    // False for an ill-formed sequence: then length is its maximal ill-formed prefix, which one
    // U+FFFD replaces (so a truncated sequence costs one replacement, a stray byte one each).
    bool valid;
    // The code point of a valid sequence.
    char32_t code_point;
};

// The sequence at the front of a non-empty text: well formed means the shortest encoding of a
// code point up to U+10FFFF that is not a surrogate.
utf8_sequence utf8_next(std::string_view text) noexcept;

// Whether every sequence of the text is well formed.
bool utf8_well_formed(std::string_view text) noexcept;

// The text with every ill-formed sequence and every character XML 1.0 forbids (control
// characters other than tab, line feed and carriage return; U+FFFE and U+FFFF) replaced by
// U+FFFD, so any bytes can go into an XML text or attribute.
std::string xml_safe_text(std::string_view text);

} // namespace QTX::format
