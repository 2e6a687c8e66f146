// Sensor calibrations in the user database, per node record, accelerometer range and location.
#include "shared_data/db/calibrate_sql.hpp"
#include "shared_data/db/database_work.hpp"
#include "shared_data/db/node_record.hpp"
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

namespace {

// Stores a node's calibration values as a database row and reads them back into the node. Both
// public methods return false unless this setting is above 0, and then work on the open database
// under db_mutex. Each first finds the node's record; a store creates a missing one, a read does
// not. A store then updates the matching row or inserts a new one, all in one transaction. Values
// are bound and read by position, so the order of node.calibrate must agree with the SQL.
constexpr const char* kUseCalibration = "use_calibration_db";

// The key of the row a store replaces; 0 when there is none.
int find_calibration(database& db, const std::string& sql, unsigned long node_key, double gselect) {
    database::statement query(db, sql);
    // The node key comes first and the range second here; read_calibration binds them the other
    // way round, as its SQL expects.
    query.bind<int>(1, static_cast<int>(node_key));
    query.bind<double>(2, gselect);
    auto row = query.begin();
    return row == query.end() ? 0 : row->get<int>(0);
}

void update_calibration(database& db, const configuration_node& node, int row_key,
                        bool gyroscope_only) {
    const auto& sql = calibrate_sql::get();
    database::statement update(db, gyroscope_only ? sql.update_gyroscope : sql.update_all);
    // A gyroscope update binds the values from this position to the end of the array and leaves
    // the earlier ones in the row as they were.
    const std::size_t first = gyroscope_only ? kCalibrateGyroscopeFirst : 0;
    int index = 1;
    for (std::size_t i = first; i < node.calibrate.size(); ++i) {
        update.bind<double>(index++, node.calibrate[i]);
    }
    // index has moved past the last value: after three values in parameters 1 to 3, the row key is
    // parameter 4.
    update.bind<int>(index, row_key);
    update.execute_no_results();
}

// Adds nothing when no accelerometer range matches the node's (or, here, no location is
// active); one row per active location otherwise.
void insert_calibration(database& db, const configuration_node& node, unsigned long node_key,
                        bool at_location) {
    const auto& sql = calibrate_sql::get();
    database::statement insert(db, at_location ? sql.insert_here : sql.insert_anywhere);
    int index = 1;
    insert.bind<int>(index++, static_cast<int>(node_key));
    for (const double value : node.calibrate) {
        insert.bind<double>(index++, value);
    }
    // The range follows the values: the node key is parameter 1, the values start at 2, and with
    // three of them the range would be 5.
    insert.bind<double>(index, node.gselect);
    insert.execute_no_results();
}

// Returns false without touching the node when no row matches, so the caller can try another query
// with the same node.
bool read_calibration(database& db, const std::string& sql, unsigned long node_key,
                      configuration_node& node) {
    database::statement query(db, sql);
    query.bind<double>(1, node.gselect);
    query.bind<int>(2, static_cast<int>(node_key));
    auto row = query.begin();
    if (row == query.end()) {
        return false;
    }
    for (std::size_t i = 0; i < node.calibrate.size(); ++i) {
        node.calibrate[i] = row->get<double>(static_cast<int>(i));
    }
    return true;
}

} // namespace

// gyroscope_only matters only when a row exists already; a first store writes the whole array.
bool shared_data::register_node_calibration(const configuration_node& node, bool at_location,
                                            bool gyroscope_only) {
    int use = 0;
    if (!read_system_value<int>(kUseCalibration, use) || use <= 0) {
        return false;
    }
    return detail::with_database(db_mutex, db, [&](database& open) {
        // Covers the node record as well as the calibration, so a failure before the commit
        // doesn't leave a new record behind without its values.
        database::transaction transaction(open);
        unsigned long node_key = 0;
        if (!detail::find_node_record(open, node, node_key) &&
            !detail::create_node_record(open, node, node_key)) {
            return false;
        }
        const auto& sql = calibrate_sql::get();
        const int row_key =
            find_calibration(open, at_location ? sql.select_key_here : sql.select_key_anywhere,
                             node_key, node.gselect);
        if (row_key != 0) {
            update_calibration(open, node, row_key, gyroscope_only);
        } else {
            insert_calibration(open, node, node_key, at_location);
        }
        // Reaching this point means the statements ran; an insert that matched no range also
        // returns true.
        transaction.commit();
        return true;
    });
}

bool shared_data::read_node_calibration(configuration_node& node) {
    int use = 0;
    if (!read_system_value<int>(kUseCalibration, use) || use <= 0) {
        return false;
    }
    // The queries fill this copy, which carries the node's range for the lookup. The caller's node
    // changes only once a calibration was found, and then only in its calibrate values.
    configuration_node stored = node;
    const bool found = detail::with_database(db_mutex, db, [&](database& open) {
        unsigned long node_key = 0;
        if (!detail::find_node_record(open, node, node_key)) {
            return false;
        }
        // A calibration made at the active location before one valid everywhere.
        const auto& sql = calibrate_sql::get();
        return read_calibration(open, sql.read_here, node_key, stored) ||
               read_calibration(open, sql.read_anywhere, node_key, stored);
    });
    if (found) {
        node.calibrate = stored.calibrate;
    }
    return found;
}

} // namespace QTX::veltra
