#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace QTX::veltra {

// Deeper documents are refused: the readers recurse once per level.
inline constexpr std::size_t max_ptree_nesting = 1000;

// Parses an XML text (one that begins with Default::XMLMagic; is_xml tells) or else a JSON text.
// True when the document's root has a child; on a syntax error false and out keeps its content.
bool buffer_parse_ptree(const std::string& text, boost::property_tree::ptree& out, bool& is_xml);

// Reads exactly `count` real numbers separated by white space; out holds what was read.
bool string_to_list(const std::string& text, std::vector<double>& out, std::uint64_t count);

// Reads `count` numbers from a JSON array node (children with empty keys) or from the node's own
// text; false for any other shape or a child that is not a number.
bool ptree_to_list(const boost::property_tree::ptree& tree, std::vector<double>& out,
                   std::uint64_t count);

} // namespace QTX::veltra
