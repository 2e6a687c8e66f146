#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

// The readers the message and document checks share: a text of its form, within the size and
// nesting bounds, parsed into a property tree (comments dropped for XML).
namespace QTX::veltra::bus_protocol::detail {

extern const std::string kXmlAttributes;

bool read_json_tree(const std::string& text, boost::property_tree::ptree& out);
bool read_xml_tree(const std::string& text, boost::property_tree::ptree& out);

} // namespace QTX::veltra::bus_protocol::detail
