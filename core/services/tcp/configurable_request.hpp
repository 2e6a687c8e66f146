#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QTX::veltra::detail {

// What a client's request on the configurable stream says, read in one pass over its XML text:
// the document element, its attributes and the channel names it lists.
struct configurable_request {
    // The first element of the document, and whether it is the only one.
    std::string root;
    bool single_root = false;
    // The document element's attributes, in document order, their values with entities decoded.
    std::vector<std::pair<std::string, std::string>> attributes;
    // The names of the elements below the document element that have neither attributes nor
    // elements of their own, in document order; the others are looked into.
    std::vector<std::string> names;

    // The value of the first attribute of that name; `present` tells whether there was one.
    std::string attribute(std::string_view name, bool& present) const;
};

// Reads the request with the same XML parser, rules and nesting bound as the configuration
// documents, without building a property tree: linear in the text's size. False for a text that
// is not well-formed XML, nests too deep or has no element; `out` is then unspecified.
bool read_configurable_request(std::string_view text, configurable_request& out);

} // namespace QTX::veltra::detail
