/*
 * Decodes UTF-8 one sequence at a time and builds a checker and an XML cleaner on that step. Both
 * loops pass the remaining text to utf8_next and drop the length it reports, which is at least 1
 * even for a bad byte, so they end on any input. The checker stops at the first ill-formed step,
 * while the cleaner writes a replacement and goes on.
 */
#include "foundation/utf8.hpp"

namespace QTX::format {

namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// XML 1.0's Char production, less the surrogates, which well-formed UTF-8 cannot hold.
bool xml_allows(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

} // namespace

utf8_sequence utf8_next(std::string_view text) noexcept {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {1, true, lead};
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    // The range of the second byte narrows where overlong forms, surrogates and code points past
    // U+10FFFF would begin; the later bytes are plain continuation bytes.
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        second_min = lead == 0xE0 ? 0xA0 : 0x80;
        // ED A0 would begin U+D800, the first surrogate, so the range ends at 0x9F.
        second_max = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        second_min = lead == 0xF0 ? 0x90 : 0x80;
        second_max = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {1, false, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) {
            return {i, false, 0};
        }
        const auto c = static_cast<unsigned char>(text[i]);
        const bool in_range = i == 1 ? (c >= second_min && c <= second_max) : is_continuation(c);
        if (!in_range) {
            // The offending byte is not counted and is read again as a lead: E2 82 41 gives a bad
            // step of 2, then "A".
            return {i, false, 0};
        }
        // Each later byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code_point = (code_point << 6) | (c & 0x3F);
    }
    return {length, true, code_point};
}

bool utf8_well_formed(std::string_view text) noexcept {
    while (!text.empty()) {
        const utf8_sequence step = utf8_next(text);
        if (!step.valid) {
            return false;
        }
        text.remove_prefix(step.length);
    }
    return true;
}

std::string xml_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const utf8_sequence step = utf8_next(text);
        if (step.valid && xml_allows(step.code_point)) {
            out.append(text.substr(0, step.length));
        } else {
            out.append(utf8_replacement);
        }
        text.remove_prefix(step.length);
    }
    return out;
}

} // namespace QTX::format
