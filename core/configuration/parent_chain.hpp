#pragma once

#include "configuration/configuration.hpp"

#include <string>
#include <unordered_map>

// A node whose parent field names another node stands for that node; the chains these fields
// make are walked here iteratively, each node once, however long they are.
namespace QTX::veltra {

// Each node's parent field by normalised id.
using parent_links = std::unordered_map<std::string, std::string>;

parent_links parent_links_of(const configuration_node_map& nodes);

// The top of every node's chain (by normalised id): the first node on it whose parent field is
// empty or names itself. Empty for a node whose chain names a node that is not configured or
// comes back to a node already on it.
std::unordered_map<std::string, std::string> parent_chain_tops(const parent_links& links);

// The id of a node whose chain puts it deeper than max_tree_depth, its top standing under the
// root at depth 2, or empty when none does. A chain that comes back to a node already on it has
// that node as its top.
std::string too_deep_parent_chain(const parent_links& links);

} // namespace QTX::veltra
