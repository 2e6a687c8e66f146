#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace QTX::veltra::detail {

// The XML state message: `<sc id="Take" code="4" timestamp="..."/>` after the declaration, on
// one line. Codes without a name on the wire (below 0, 14 and up) are written as code 0. False
// when the text cannot be written (out is then empty).
bool make_xml_state(int code, const std::chrono::system_clock::time_point& time, std::string& out);

// The binary state message: the framed 4-byte code, little-endian.
std::vector<char> make_binary_state(int code);

} // namespace QTX::veltra::detail
