#pragma once

#include <string>

namespace QTX::veltra {

// Form encoding of query text: ASCII letters, digits and "-._*" stay, a blank becomes "+", every
// other byte "%" and two upper-case hex digits.
std::string encode_url(const std::string& text);

namespace detail {
// Appends "%" and the byte as two upper-case hex digits.
void url_encode_action(std::string& out, unsigned char byte);
} // namespace detail

} // namespace QTX::veltra
