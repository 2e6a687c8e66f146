#pragma once

// The serial sensor's configuration record as it crosses the line: a 256-byte block holding the
// 16-byte name field, the byte length of the values that follow, and the values as little-endian
// floats. The older firmware keeps one set or the set and its defaults; the C01 generation keeps
// one set in a 128-byte record closed by a CRC-32, the rest of the block zero.

#include "devices/serial/client.hpp"

#include <string>
#include <vector>

namespace QTX::usb::record {

// False, with configuration reset, for a block of another size or a length no firmware writes.
bool decode(const std::vector<char>& block, Client::Configuration& configuration);
// As decode, and false for a block whose checksum does not match.
bool decode_c01(const std::vector<char>& block, Client::Configuration& configuration);

// name_field is written as it stands (at most the name field's size). A value list that does not
// hold exactly one set leaves its place zero.
std::vector<char> encode(const std::string& name_field, const Client::Configuration& configuration,
                         bool with_defaults);
std::vector<char> encode_c01(const std::string& name_field,
                             const Client::Configuration& configuration);

// A block that holds a new name and nothing else.
std::vector<char> name_only(const std::string& name, bool c01);

} // namespace QTX::usb::record
