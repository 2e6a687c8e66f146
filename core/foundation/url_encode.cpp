/*
 * Form-encodes text in one pass over its bytes, not its characters, so a two-byte UTF-8 letter
 * such as C3 A9 comes out as two escapes, "%C3%A9".
 */
#include "foundation/url_encode.hpp"

namespace QTX::veltra {

namespace detail {

void url_encode_action(std::string& out, unsigned char byte) {
    constexpr const char* hex = "0123456789ABCDEF";
    out += '%';
    // The high half goes first: 0x2F gives index 2, then 15, hence "%2F".
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

} // namespace detail

namespace {

bool kept_as_is(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '*';
}

} // namespace

std::string encode_url(const std::string& text) {
    std::string out;
    // A lower bound only: each escaped byte grows to three characters.
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept_as_is(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            detail::url_encode_action(out, c);
        }
    }
    return out;
}

} // namespace QTX::veltra
