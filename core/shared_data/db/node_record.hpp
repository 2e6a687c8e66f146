#pragma once

#include "configuration/configuration_node.hpp"
#include "configuration/database.hpp"

namespace QTX::veltra {

// A node's record in the user database: found by the node's device UUID when it has one,
// otherwise by the uri and type name of its source address. The caller holds the database lock.
// Both give false on a database error without logging it.
bool sqlite_get_node_key(database& db, const configuration_node& node, unsigned long& key);
// Adds the record of a node whose source address is valid and whose type name the node_type
// table knows, then finds it.
bool sqlite_create_node_key(database& db, const configuration_node& node, unsigned long& key);

namespace detail {
// The same two, letting a database error through to a caller that reports it.
bool find_node_record(database& db, const configuration_node& node, unsigned long& key);
bool create_node_record(database& db, const configuration_node& node, unsigned long& key);
} // namespace detail

} // namespace QTX::veltra
