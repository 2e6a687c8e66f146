#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <string>

namespace QTX::http {

// Query parameters of a request target, by name; a repeated name keeps its first value.
using url_params = boost::unordered_flat_map<std::string, std::string>;

// Percent-decoding with "+" as a blank. Each escape's two characters are read the way a
// hexadecimal stream extraction reads them, so "%4G" is the byte 0x04 and a sign is taken. False
// on an escape cut short or one that holds no number; `out` then keeps what came before it.
bool url_decode(const std::string& in, std::string& out);

// Splits the target at its first "?" into the path and the query. The query's parameters are
// entered only when the whole query is well formed ("k=v&k2&..." of printable, non-blank ASCII);
// one stray byte or an empty element leaves `params` untouched. A key without "=" gets the empty
// value. Always true: a bad query is no error, it only carries no parameters.
bool url_to_param(const std::string& url, std::string& path, url_params& params);

// A request target as it came: split at its first "?" before anything is decoded, so an escaped
// "?" stays in the path. The path is decoded; the query is decoded and then read as
// `url_to_param` reads it. False on a malformed escape in either part.
bool decode_target(const std::string& target, std::string& path, url_params& params);

} // namespace QTX::http
