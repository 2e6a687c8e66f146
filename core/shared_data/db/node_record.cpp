/*
 * Looks up and adds node rows, handing the row key back through an out parameter. A lookup runs
 * one query, by UUID or by source address, and a creation inserts the row and then goes through
 * that same lookup for its key. The two outer functions wrap the detail ones and turn a database
 * error into false.
 */
#include "shared_data/db/node_record.hpp"

#include "configuration/data_source.hpp"

namespace QTX::veltra {

namespace {

constexpr const char* kSelectByUuid = "SELECT node.key FROM node WHERE node.uuid=?;";
constexpr const char* kSelectBySource =
    "SELECT node.key FROM node LEFT JOIN node_type ON (node.node_type_key=node_type.key) "
    "WHERE node.uri=? AND node_type.name=?;";
// Inserts nothing when node_type has no row of the type name. The conflict clause ends the
// caller's transaction on a duplicate record; the error that reports it reaches the caller.
constexpr const char* kInsertNode = "INSERT OR ROLLBACK INTO node (node_type_key,uri,source,uuid) "
                                    "SELECT key,?,?,? FROM node_type WHERE name=?;";

// False when there is no row, leaving key as it was, and for a key of 0, which is still written to
// key.
bool first_key(database::statement& query, unsigned long& key) {
    auto row = query.begin();
    if (row == query.end()) {
        return false;
    }
    key = static_cast<unsigned long>(row->get<int>(0));
    return key != 0;
}

} // namespace

namespace detail {

bool find_node_record(database& db, const configuration_node& node, unsigned long& key) {
    // A UUID decides alone: when no row has it, the source address is not tried.
    if (!node.uuid.empty()) {
        database::statement query(db, kSelectByUuid);
        query.bind<std::string>(1, node.uuid);
        return first_key(query, key);
    }
    data_source address;
    if (!address.from_string(node.source)) {
        return false;
    }
    database::statement query(db, kSelectBySource);
    query.bind<std::string>(1, address.get_uri());
    query.bind<std::string>(2, address.get_type_name());
    return first_key(query, key);
}

bool create_node_record(database& db, const configuration_node& node, unsigned long& key) {
    data_source address;
    std::string canonical;
    // The uri is half of the lookup by source, so an empty one is refused before anything is
    // written.
    if (!address.from_string(node.source) || address.get_uri().empty() ||
        !address.to_string(canonical) || canonical.empty()) {
        return false;
    }
    database::statement insert(db, kInsertNode);
    insert.bind<std::string>(1, address.get_uri());
    insert.bind<std::string>(2, canonical);
    insert.bind<std::string>(3, node.uuid);
    insert.bind<std::string>(4, address.get_type_name());
    // An unknown type name inserts no row and raises no error, so the lookup has to confirm that a
    // record exists.
    return insert.execute_no_results() && find_node_record(db, node, key);
}

} // namespace detail

bool sqlite_get_node_key(database& db, const configuration_node& node, unsigned long& key) {
    try {
        return detail::find_node_record(db, node, key);
    } catch (const database::error&) {
        return false;
    }
}

bool sqlite_create_node_key(database& db, const configuration_node& node, unsigned long& key) {
    try {
        return detail::create_node_record(db, node, key);
    } catch (const database::error&) {
        return false;
    }
}

} // namespace QTX::veltra
