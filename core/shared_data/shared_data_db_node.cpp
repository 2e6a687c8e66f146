// Node records and their filter settings, the default node's settings, locations and actors in
// the user database.
#include "shared_data/db/database_work.hpp"
#include "shared_data/db/node_record.hpp"
#include "shared_data/shared_data.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace QTX::veltra {

namespace {

// The filter settings, in the column order of node_settings.
constexpr std::array<double configuration_node::*, 6> kFilterFields = {
    &configuration_node::gselect,
    &configuration_node::time_step,
    &configuration_node::gain,
    &configuration_node::gain_sensor,
    &configuration_node::track_gyroscope_bias,
    &configuration_node::pipeline_select};

constexpr const char* kSettingsTable = "node_settings";
// A node without settings still joins to a row of nulls; the NOT NULL test drops it, so no row
// means no settings.
constexpr const char* kSelectNodeSettings =
    "SELECT node_settings.gselect,node_settings.time_step,node_settings.gain,"
    "node_settings.gain_sensor,node_settings.track_gyroscope_bias,node_settings.pipeline_select "
    "FROM node LEFT JOIN node_settings ON (node.node_settings_key=node_settings.key) "
    "WHERE node.key=? AND node_settings.key NOT NULL;";
constexpr const char* kSelectVersionSettings =
    "SELECT node_settings.gselect,node_settings.time_step,node_settings.gain,"
    "node_settings.gain_sensor,node_settings.track_gyroscope_bias,node_settings.pipeline_select "
    "FROM node_version LEFT JOIN node_settings "
    "ON (node_version.node_settings_key=node_settings.key) "
    "WHERE node_version.version=? AND node_settings.key NOT NULL;";
constexpr const char* kSelectDefaultSettings =
    "SELECT gselect,time_step,gain,gain_sensor,track_gyroscope_bias,pipeline_select "
    "FROM node_settings WHERE key=0;";
// Changes row 0 where it exists; nothing is inserted when it is missing.
constexpr const char* kUpdateDefaultSettings =
    "UPDATE node_settings SET gselect=?,time_step=?,gain=?,gain_sensor=?,"
    "track_gyroscope_bias=?,pipeline_select=? WHERE key=0;";

// LOCATION_EQUIVALENT is not one of SQLite's own functions: it has to be registered on the
// connection before this text can be prepared.
constexpr const char* kSelectLocation = "SELECT name,canonical_address FROM location WHERE "
                                        "LOCATION_EQUIVALENT(latitude,longitude,?,?);";
// On a constraint conflict OR ROLLBACK undoes the whole open transaction, not just this insert.
constexpr const char* kInsertLocation =
    "INSERT OR ROLLBACK INTO location (name,canonical_address,latitude,longitude,elevation) "
    "VALUES (?,?,?,?,?);";
constexpr const char* kActivateLocation = "UPDATE location SET name=?,canonical_address=?,active=1 "
                                          "WHERE LOCATION_EQUIVALENT(latitude,longitude,?,?);";

constexpr const char* kSelectRactor = "SELECT height,arm,leg FROM ractor WHERE name=?;";
constexpr const char* kInsertRactor =
    "INSERT OR ROLLBACK INTO ractor (name,height,arm,leg) VALUES (?,?,?,?);";
constexpr const char* kActivateRactor =
    "UPDATE ractor SET active=1,height=?,arm=?,leg=? WHERE name=?;";
constexpr std::size_t kRactorSize = 3;

// The first row's six filter settings into the node; false when no row came back.
bool read_filter_settings(database::statement& query, configuration_node& node) {
    auto row = query.begin();
    // The node is left untouched here, so whatever the caller put in it beforehand serves as the
    // fallback.
    if (row == query.end()) {
        return false;
    }
    for (std::size_t i = 0; i < kFilterFields.size(); ++i) {
        // Column i lands in field i, so the SELECT texts above must list their columns as
        // kFilterFields does: column 2 is gain.
        node.*kFilterFields[i] = row->get<double>(static_cast<int>(i));
    }
    return true;
}

bool node_settings(database& db, unsigned long key, configuration_node& node) {
    database::statement query(db, kSelectNodeSettings);
    query.bind<int>(1, static_cast<int>(key));
    return read_filter_settings(query, node);
}

// The hardware version's settings; the version counts in whole numbers (13.7 is version 13).
bool version_settings(database& db, double version, configuration_node& node) {
    const double whole = std::trunc(version);
    // Checked before the cast, since converting a NaN, an infinity or a value beyond int is
    // undefined. Version -2.5 passes as -2, while 3e9 is refused.
    if (!std::isfinite(whole) || std::abs(whole) > std::numeric_limits<int>::max()) {
        return false;
    }
    database::statement query(db, kSelectVersionSettings);
    query.bind<int>(1, static_cast<int>(whole));
    return read_filter_settings(query, node);
}

} // namespace

// An inactive node is refused before the database is touched. Otherwise its record is looked up,
// and one is created only when the lookup fails, both in one transaction. True means that a record
// was found or made; its key is not handed out.
bool shared_data::register_node_source(const configuration_node& node) {
    if (!node.active) {
        return false;
    }
    return detail::with_database(db_mutex, db, [&](database& open) {
        database::transaction transaction(open);
        unsigned long key = 0;
        const bool found = detail::find_node_record(open, node, key) ||
                           detail::create_node_record(open, node, key);
        transaction.commit();
        return found;
    });
}

// Tries three sources in order: the settings tied to the node's own record, those of its hardware
// version, then the default node's. The six fields are written in each case; the return value
// tells whether they came from the database.
bool shared_data::get_node_settings(configuration_node& node) {
    configuration_node stored = default_node.get();
    const bool found = detail::with_database(db_mutex, db, [&](database& open) {
        if (!open.table_exists(kSettingsTable)) {
            return false;
        }
        unsigned long key = 0;
        // The version is asked both when the node has no record and when its record has no
        // settings.
        return (detail::find_node_record(open, node, key) && node_settings(open, key, stored)) ||
               version_settings(open, node.node_version, stored);
    });
    // Without stored settings the node takes the default node's.
    for (const auto field : kFilterFields) {
        node.*field = stored.*field;
    }
    return found;
}

bool shared_data::save_default_node() {
    const configuration_node node = default_node.get();
    return detail::with_database(db_mutex, db, [&](database& open) {
        if (!open.table_exists(kSettingsTable)) {
            return false;
        }
        database::statement update(open, kUpdateDefaultSettings);
        for (std::size_t i = 0; i < kFilterFields.size(); ++i) {
            // SQL parameters count from 1 and kFilterFields from 0: gselect, field 0, is parameter
            // 1.
            update.bind<double>(static_cast<int>(i + 1), node.*kFilterFields[i]);
        }
        return update.execute_no_results();
    });
}

bool shared_data::load_default_node() {
    // Starting from the current default keeps the members that node_settings does not hold; the
    // shared node is set only after a row was read.
    configuration_node node = default_node.get();
    const bool found = detail::with_database(db_mutex, db, [&](database& open) {
        if (!open.table_exists(kSettingsTable)) {
            return false;
        }
        database::statement query(open, kSelectDefaultSettings);
        return read_filter_settings(query, node);
    });
    if (found) {
        default_node.set(std::move(node));
    }
    return found;
}

// Finds or inserts the place, then marks it active. For a known place the given name, address and
// elevation are not used: registering "Office" right beside a stored "Home" leaves it "Home".
// Other places keep their active flag, which nothing here clears.
bool shared_data::register_location(double latitude, double longitude, double elevation,
                                    const std::string& canonical_address, const std::string& name) {
    return detail::with_database(db_mutex, db, [&](database& open) {
        database::transaction transaction(open);
        // A stored place within a kilometre keeps its own name and address.
        std::string stored_name = name;
        std::string stored_address = canonical_address;
        bool known = false;
        {
            // The inner block ends this query before the table is written.
            database::statement query(open, kSelectLocation);
            query.bind<double>(1, latitude);
            query.bind<double>(2, longitude);
            // Where several stored places match, the last row read gives the name and address, and
            // the update below writes these to each of them.
            for (auto row = query.begin(); row != query.end(); ++row) {
                known = true;
                stored_name = row->get<std::string>(0);
                stored_address = row->get<std::string>(1);
            }
        }
        if (!known) {
            database::statement insert(open, kInsertLocation);
            insert.bind<std::string>(1, stored_name);
            insert.bind<std::string>(2, stored_address);
            insert.bind<double>(3, latitude);
            insert.bind<double>(4, longitude);
            insert.bind<double>(5, elevation);
            insert.execute_no_results();
        }
        // Needed for a new place as well, since the insert does not set active.
        database::statement update(open, kActivateLocation);
        update.bind<std::string>(1, stored_name);
        update.bind<std::string>(2, stored_address);
        update.bind<double>(3, latitude);
        update.bind<double>(4, longitude);
        const bool activated = update.execute_no_results();
        transaction.commit();
        return activated;
    });
}

// A negative dimension means "not given" and is filled from the actor's stored row, or from
// Default::kRactor for a new actor. Given {1.8} and a stored 1.7, 0.4, 0.9, the list becomes {1.8,
// -1, -1} and then {1.8, 0.4, 0.9}, which is stored and handed back.
bool shared_data::register_ractor(const std::string& name, std::vector<double>& dimensions) {
    if (dimensions.size() < kRactorSize) {
        // The padding is done on the caller's own list before the database is used, so that list
        // holds at least three values even when storing fails.
        dimensions.resize(kRactorSize, -1);
    }
    // Entries past the third are carried along unchanged and are not stored.
    std::vector<double> result = dimensions;
    const bool stored = detail::with_database(db_mutex, db, [&](database& open) {
        database::transaction transaction(open);
        std::array<double, kRactorSize> fallback{Default::kRactor};
        bool ok = false;
        {
            database::statement query(open, kSelectRactor);
            query.bind<std::string>(1, name);
            auto row = query.begin();
            if (row != query.end()) {
                for (std::size_t i = 0; i < kRactorSize; ++i) {
                    fallback[i] = row->get<double>(static_cast<int>(i));
                }
                ok = true;
            }
        }
        if (!ok) {
            database::statement insert(open, kInsertRactor);
            insert.bind<std::string>(1, name);
            for (std::size_t i = 0; i < kRactorSize; ++i) {
                // A new row starts with the defaults; the update below then puts the merged values
                // over them. Parameter 1 is the name, so dimension 0 goes to parameter 2.
                insert.bind<double>(static_cast<int>(i + 2), Default::kRactor[i]);
            }
            ok = insert.execute_no_results();
        }
        for (std::size_t i = 0; i < kRactorSize; ++i) {
            // A 0 counts as given and is kept.
            if (result[i] < 0) {
                result[i] = fallback[i];
            }
        }
        database::statement update(open, kActivateRactor);
        for (std::size_t i = 0; i < kRactorSize; ++i) {
            update.bind<double>(static_cast<int>(i + 1), result[i]);
        }
        update.bind<std::string>(4, name);
        update.execute_no_results();
        transaction.commit();
        return ok;
    });
    // Only a committed change reaches the caller's dimensions.
    if (stored) {
        dimensions = std::move(result);
    }
    return stored;
}

} // namespace QTX::veltra
