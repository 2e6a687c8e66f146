#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QTX::veltra {

// Deeper documents are refused: the readers recurse once per level.
inline constexpr std::size_t max_ptree_nesting = 1000;

// Whether the deepest nesting stays within the limit, found by a flat scan that runs before a
// recursive reader sees the text: arrays and objects outside strings for JSON; elements (start
// tags that are not self-closing, less end tags) for XML, comments, CDATA, declarations and
// processing instructions skipped whole.
bool json_nesting_within(std::string_view text, std::size_t limit);
bool xml_nesting_within(std::string_view text, std::size_t limit);

// What became of a text handed to parse_ptree: too_deep tells a document refused for its nesting
// from one that does not parse or parses to an empty root.
enum class ptree_parse_result { parsed, too_deep, failed };

// Parses an XML text (one that begins with Default::XMLMagic; is_xml tells) or else a JSON text,
// refused unread when it nests deeper than nesting_limit. parsed when the document's root has a
// child; on a syntax error or a refusal out keeps its content.
ptree_parse_result parse_ptree(const std::string& text, boost::property_tree::ptree& out,
                               bool& is_xml, std::size_t nesting_limit);

// parse_ptree within max_ptree_nesting; true when parsed.
bool buffer_parse_ptree(const std::string& text, boost::property_tree::ptree& out, bool& is_xml);

// Reads exactly `count` real numbers separated by white space; out holds what was read.
bool string_to_list(const std::string& text, std::vector<double>& out, std::uint64_t count);

// Reads `count` numbers from a JSON array node (children with empty keys) or from the node's own
// text; false for any other shape or a child that is not a number.
bool ptree_to_list(const boost::property_tree::ptree& tree, std::vector<double>& out,
                   std::uint64_t count);

} // namespace QTX::veltra
