#pragma once

#include <string>

struct _json_value;

namespace QTX::veltra {

// One parsed JSON value (json-parser's record) as a Lua expression: numbers, strings (through
// escape_quote_string), booleans and null. False for objects and arrays, which have no form here.
bool json_value_to_lua(const _json_value& value, std::string& out);

} // namespace QTX::veltra
