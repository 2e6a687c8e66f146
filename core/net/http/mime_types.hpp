#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <string>

namespace QTX::http::server::mime_types {

using mime_map = boost::unordered_flat_map<std::string, std::string>;

// The fixed table of extensions (lower case, no dot) and their types.
mime_map make_mime_map();

// The type of an extension by exact comparison; empty when the table has none.
std::string extension_to_type(const std::string& extension);

} // namespace QTX::http::server::mime_types
