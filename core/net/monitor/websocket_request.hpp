#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QTX::io::detail {

// Header fields of an upgrade request by name as sent (case-sensitive); a repeated name keeps
// its last value.
using header_map = std::unordered_map<std::string, std::string>;

// Parses "GET <target> HTTP/1.1", the header lines and the empty line (method and version in
// any case, one blank around the target, CR LF, CR or LF as the end of a line). False when the
// text does not have that form. `repeated` gets each name that came on more than one line (as
// first sent), which the map cannot tell.
bool parse_upgrade_request(std::string_view request, std::string& target, header_map& headers,
                           std::vector<std::string>& repeated);

} // namespace QTX::io::detail
