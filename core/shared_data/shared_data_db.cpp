// The user database: opening an existing file, bringing its tables up to date, loading what the
// hub keeps in memory, and closing.
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "shared_data/db/database_work.hpp"
#include "shared_data/shared_constants.hpp"
#include "shared_data/shared_data.hpp"

#include <array>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace QTX::veltra {

namespace {

// Settings every opened database holds, written when absent.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> SystemNVP = {{
    {"kavrel_natnet", "0"},
    {"kavrel_openvr", "0"},
}};

constexpr const char* kSelectVersion = "SELECT value FROM system WHERE name=?;";
constexpr const char* kVersion = "version";
constexpr const char* kNoVersion = "it holds no \"version\" setting, so it is no user database";

// The port of the data service on a unit named in "zeroconf_hostname".
constexpr std::int32_t kDataServicePort = 32076;

// One step that brings an older file up to date: run when the table, or the column of it, is
// missing. The steps run in this order.
struct migration {
    const char* table;
    const char* column; // null: the step creates the table
    const char* sql;
};

constexpr migration kMigrations[] = {
    {"node", "uuid",
     "ALTER TABLE node ADD COLUMN uuid TEXT;\n"
     "ALTER TABLE node ADD COLUMN node_settings_key INTEGER NULL;\n"
     "CREATE UNIQUE INDEX node_uuid ON node (  node_type_key,uri,uuid);"},
    {"node_version", nullptr,
     "CREATE TABLE node_version (  key INTEGER PRIMARY KEY AUTOINCREMENT,  version INTEGER,  "
     "node_type_key INTEGER NULL,  node_settings_key INTEGER NULL,  "
     "UNIQUE(version,node_type_key));"},
    {"node_settings", nullptr,
     "CREATE TABLE node_settings (  key INTEGER PRIMARY KEY AUTOINCREMENT,  name TEXT,  "
     "gselect NUMBER,  time_step NUMBER,  gain NUMBER,  gain_sensor NUMBER,  "
     "track_gyroscope_bias NUMBER,  pipeline_select NUMBER,  UNIQUE (name));"},
    {"node_settings", "time_step", "ALTER TABLE node_settings ADD COLUMN time_step NUMBER;"},
};

bool is_needed(database& db, const migration& step) {
    return step.column == nullptr ? !db.table_exists(step.table)
                                  : !db.column_exists(step.table, step.column);
}

// The stored "version"; empty when there is none. A file without a `system` table throws.
std::string read_version(database& db) {
    database::statement query(db, kSelectVersion);
    query.bind<std::string>(1, kVersion);
    auto row = query.begin();
    return row == query.end() ? std::string() : row->get<std::string>(0);
}

// Empty for a user database; else why the file is none (SQLite's cause, or the missing version),
// with busy set when another program held it past the wait. The version comes first: a file
// that is not a user database is left exactly as it was.
std::string check_user_database(database& db, bool& busy) {
    try {
        return read_version(db).empty() ? kNoVersion : std::string();
    } catch (const database::error& e) {
        busy = e.busy();
        return e.what();
    }
}

// Each step lands whole or not at all, so a step that failed is tried again at the next open.
// The first failure ends the sequence for this open.
void migrate(database& db) {
    for (const auto& step : kMigrations) {
        if (!is_needed(db, step)) {
            continue;
        }
        database::transaction transaction(db);
        std::string ignored;
        db.execute_sql(step.sql, ignored);
        transaction.commit();
    }
}

// Opens path on a connection of its own and checks that it is a user database, then brings its
// tables up to date. The refusal (SQLite's cause, or the missing version) is empty for a file
// accepted; `in_use` holds when another program held it past the wait, `beside` when a file
// beside it stood in the way, and `not_migrated` says why an update step failed.
std::string open_aside(database& candidate, const std::function<bool(database&)>& open,
                       bool& in_use, bool& beside, std::string& not_migrated) {
    std::string refused;
    if (!open(candidate)) {
        refused = candidate.error_message();
        beside = candidate.side_file_refused();
    } else {
        candidate.create_location_functions();
        refused = check_user_database(candidate, in_use);
    }
    if (!refused.empty()) {
        // Not through close_database: saving the default node would write to the file.
        candidate.close();
        return refused;
    }
    try {
        migrate(candidate);
    } catch (const database::error& e) {
        not_migrated = e.what();
    }
    return {};
}

} // namespace

bool shared_data::open_database(const std::filesystem::path& path) {
    return take_database(
        path, [&](database& candidate) { return candidate.open(path.string()); }, false);
}

bool shared_data::replace_database(const std::filesystem::path& path) {
    return take_database(
        path, [&](database& candidate) { return candidate.open(path.string()); }, true);
}

bool shared_data::open_database(const held_lookup& file) {
    return take_database(
        file.path,
        [&](database& candidate) { return candidate.open(file.held, to_string(file.path)); },
        false);
}

bool shared_data::replace_database(const held_lookup& file) {
    return take_database(
        file.path,
        [&](database& candidate) { return candidate.open(file.held, to_string(file.path)); }, true);
}

bool shared_data::take_database(const std::filesystem::path& path,
                                const std::function<bool(database&)>& open, bool replacing) {
    {
        std::lock_guard lock(db_mutex);
        if (db.is_open() && !replacing) {
            return false;
        }
    }
    // The file is judged on a connection of its own: one that is refused leaves the open
    // database as it is, and later settings are stored in it.
    database candidate;
    bool in_use = false;
    bool beside = false;
    std::string not_migrated;
    const std::string refused = open_aside(candidate, open, in_use, beside, not_migrated);
    {
        std::lock_guard lock(db_mutex);
        db_in_use = in_use;
        db_file_refused = !refused.empty() && !in_use && !beside;
    }
    if (refused.empty()) {
        if (replacing) {
            save_default_node();
        }
        std::lock_guard lock(db_mutex);
        if (db.is_open() && !replacing) {
            return false;
        }
        db = std::move(candidate);
    }
    // The whole path: the user must find the file to set it aside.
    std::error_code ignored;
    const std::filesystem::path whole = std::filesystem::absolute(path, ignored);
    const std::string absolute = to_string(whole.empty() ? path : whole);
    if (in_use) {
        log::log_line(log::log_entry::error, "failed to open user database ", basic_quote(absolute),
                      ", it is in use by another program (", refused, ")");
        return false;
    }
    if (!refused.empty()) {
        log::log_line(log::log_entry::error, "failed to open user database ", basic_quote(absolute),
                      ", ", refused);
        return false;
    }
    if (!not_migrated.empty()) {
        detail::log_database_failure(absolute, not_migrated);
    }

    int value = 0;
    if (read_system_value<int>("kavrel", value)) {
        write_system_value<int>("_kavrel", value);
    }
    if (read_system_value<int>("bind_local_service", value)) {
        write_system_value<int>("_bind_local_service", value);
    }
    load_default_node();
    load_name_mapping();

    std::string pinned;
    read_system_value<std::string>("zeroconf_hostname", pinned);
    for (const auto& address : zeroconf::ip::make_address_list(pinned)) {
        zeroconf::ip::service_info info;
        info.hostname = address.to_string();
        info.port = kDataServicePort;
        info.address = address;
        info.type = Default::DataServiceType;
        info.name = Default::DataServiceName;
        info.removed = 0;
        insert_host_address(address, std::move(info));
    }

    for (const auto& [name, default_value] : SystemNVP) {
        std::string current;
        if (!read_system_value<std::string>(std::string(name), current)) {
            write_system_nvp(std::string(name), std::string(default_value));
        }
    }
    return true;
}

bool shared_data::database_in_use() const {
    std::lock_guard lock(db_mutex);
    return db_in_use;
}

bool shared_data::database_file_refused() const {
    std::lock_guard lock(db_mutex);
    return db_file_refused;
}

bool shared_data::close_database() {
    save_default_node();
    std::lock_guard lock(db_mutex);
    const bool was_open = db.is_open();
    db.close();
    return was_open;
}

bool shared_data::execute_sql(const std::string& sql, std::string& out) {
    return detail::with_database(db_mutex, db,
                                 [&](database& open) { return open.execute_sql(sql, out); });
}

} // namespace QTX::veltra
