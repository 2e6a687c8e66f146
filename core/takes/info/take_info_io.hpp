#pragma once

#include "takes/info/take_info.hpp"

#include <boost/property_tree/ptree.hpp>

namespace QTX::veltra::take {

// Fill a record, or one channel, from the property tree of each document form. A value that
// cannot be converted gives false like any other refusal.
bool ptree_json_to_info(const boost::property_tree::ptree& tree, info& out);
bool ptree_xml_to_info(const boost::property_tree::ptree& tree, info& out);
bool ptree_json_to_channel(const boost::property_tree::ptree& tree, info::channel& out);
bool ptree_xml_to_channel(const boost::property_tree::ptree& tree, info::channel& out);

} // namespace QTX::veltra::take
