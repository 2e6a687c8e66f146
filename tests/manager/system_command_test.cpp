/*
 * Checks the manager's system commands, called on the core object or from Lua, against expected
 * values, rows and log lines. Tests start without a user database; open_database() puts a copy of
 * the template in the data folder and opens it. The helper sql() reaches the same file through a
 * second connection, so a test can see what was really stored or add rows beside the running
 * manager. Log checks cover what was captured since the last take(), which is why setup steps end
 * by emptying the capture.
 */
#include "configuration/database.hpp"
#include "manager_fixture.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <climits>
#include <fstream>
#include <gmock/gmock.h>
#include <sys/statvfs.h>

namespace {

using manager_test::manager_fixture;
using line = config_test::log_capture::line;
using config_test::kError;
using QTX::veltra::lua_system_db;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

struct row {
    std::string name;
    std::string value;
    std::string description;
    // Compares all three texts; the vector comparisons in the tests depend on it.
    bool operator==(const row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of row; a
// failed comparison then shows the texts instead of raw bytes.
void PrintTo(const row& r, std::ostream* out) {
    *out << "{" << r.name << ", " << r.value << ", " << r.description << "}";
}

class system_commands : public manager_fixture {
protected:
    // The extra SQL runs after the copy but before the manager opens the file, so added tables are
    // there from the start. Lines logged while opening are dropped.
    void open_database(const std::string& extra_sql = {}) {
        // copy_file fails when the target exists, so a test can call this helper only once.
        fs::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
        if (!extra_sql.empty()) {
            sql(extra_sql);
        }
        ASSERT_TRUE(core->command_open_database("user.db"));
        capture->take();
    }
    // Runs SQL on the database file through a connection of its own; the rows as "a|b\n".
    std::string sql(const std::string& text) {
        QTX::veltra::database db;
        // EXPECT and not ASSERT: the fatal macros return without a value and don't compile in a
        // function that returns a string.
        EXPECT_TRUE(db.open((data / "user.db").string()));
        std::string out;
        EXPECT_TRUE(db.execute_sql(text, out)) << text;
        return out;
    }
    // A null list and an empty one both give no rows, so a test that cares about the difference
    // must look at the pointer too.
    static std::vector<row>
    rows_of(const std::unique_ptr<QTX::veltra::lua_usertype_list<lua_system_db>>& list) {
        std::vector<row> rows;
        if (list) {
            for (const lua_system_db& r : list->items) {
                rows.push_back({r.name, r.value, r.description});
            }
        }
        return rows;
    }
};

TEST_F(system_commands, settings_are_read_and_written_but_run_time_values_only_read) {
    // The same answers are required without a database and then with one; the second round sets
    // the colour again while the file is open.
    for (const bool with_database : {false, true}) {
        SCOPED_TRACE(with_database);
        if (with_database) {
            open_database();
        }
        // The refused write prints "false", and the name then reads as an empty text, which leaves
        // the blank second line.
        EXPECT_EQ(
            run("return manager:set_default('_uuid', 'x'), manager:get_default('_uuid')").text,
            "false\n\n");
        // The 4 that opens the third group marks a version 4 (random) UUID.
        EXPECT_THAT(
            run("return manager:get_default('_session_uuid')").text,
            MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\n"));
        EXPECT_EQ(run("return manager:get_default('no_such_setting')").text, "\n");
        EXPECT_EQ(run("return manager:set_default('colour', 'blue'), "
                      "manager:get_default('colour')")
                      .text,
                  "true\nblue\n");
    }
    // Stored, and only what may be stored.
    EXPECT_EQ(sql("SELECT value FROM system WHERE name='colour' OR name LIKE '\\_%' ESCAPE '\\';"),
              "blue\n");
    // A refused write and an unknown name log nothing. This covers the round with the database,
    // since open_database() empties the capture.
    EXPECT_THAT(capture->take(), IsEmpty());
}

TEST_F(system_commands, the_status_record_tells_uptime_disk_space_and_identity) {
    auto& hub = *core->get_shared_data();
    // Written through the hub itself, because set_default() refuses a name such as _uuid from Lua.
    // No database is open in this test.
    hub.write_system_nvp("_serial_number", "KV-0042");
    hub.write_system_nvp("_uuid", "7f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5");
    double uptime = 0;
    // The first number in /proc/uptime is the seconds since boot; the wide tolerance below absorbs
    // the time between the two readings.
    std::ifstream("/proc/uptime") >> uptime;
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(data.c_str(), &disk), 0);

    const auto info = core->command_get_system_info();
    ASSERT_NE(info, nullptr);
    EXPECT_NEAR(info->uptime, uptime, 60);
    // Whole mebibytes, rounded down and capped at INT_MAX to fit an int: 262144 blocks of 4096
    // bytes are 1073741824 bytes, and shifting by 20 bits gives 1024.
    const auto mebibytes = [](unsigned long long blocks, unsigned long long size) {
        return static_cast<int>(std::min<unsigned long long>((blocks * size) >> 20, INT_MAX));
    };
    // Both block counts are in units of f_frsize, not f_bsize. The capacity is compared exactly.
    EXPECT_EQ(info->disk_capacity, mebibytes(disk.f_blocks, disk.f_frsize));
    // Other processes write to the same disk meanwhile.
    EXPECT_NEAR(info->disk_free, mebibytes(disk.f_bavail, disk.f_frsize), 512);
    // With less than 512 MiB free the tolerance above would accept a zero, so zero is ruled out
    // separately.
    EXPECT_GT(info->disk_free, 0);
    EXPECT_EQ(info->serial_number, "KV-0042");
    EXPECT_EQ(info->uuid, "7f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5");
    for (const int unmeasured : {info->remaining, info->connected, info->odometer,
                                 info->battery_level, info->battery_state}) {
        EXPECT_EQ(unmeasured, 0);
    }
}

TEST_F(system_commands, the_preference_snapshot_shows_the_current_location_and_files) {
    open_database();
    ASSERT_TRUE(core->command_log("system.json"));
    ASSERT_TRUE(core->command_location(47.25, 8.5, 400, "Lab", "Zurich"));
    auto snapshot = core->command_get_preference();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->data_path, data.string());
    // The log and database names come back as they were given, relative to the data folder, while
    // data_path is the full path.
    EXPECT_EQ(snapshot->log_path, "system.json");
    EXPECT_EQ(snapshot->database_path, "user.db");
    EXPECT_DOUBLE_EQ(snapshot->location.latitude, 47.25);
    EXPECT_DOUBLE_EQ(snapshot->location.elevation, 400);
    EXPECT_EQ(snapshot->location.address, "Lab");

    // The hub's location counts, even one set without the location command.
    bool changed = false;
    // The empty texts don't erase the earlier ones: the coordinates change, but the address is
    // still "Lab" below.
    ASSERT_TRUE(core->get_shared_data()->set_location(-33.75, 151.25, 10, "", "", false, changed));
    snapshot = core->command_get_preference();
    EXPECT_DOUBLE_EQ(snapshot->location.latitude, -33.75);
    EXPECT_DOUBLE_EQ(snapshot->location.longitude, 151.25);
    EXPECT_EQ(snapshot->location.address, "Lab");
    EXPECT_EQ(run("return manager:get_preference().log_path").text, "system.json\n");
}

TEST_F(system_commands, settings_tables_by_a_plain_name_only) {
    // Having no database is not an error: the result is null and nothing is logged, unlike a
    // missing table in an open database.
    EXPECT_EQ(core->command_get_system_db_list(""), nullptr) << "no database";
    EXPECT_THAT(capture->take(), IsEmpty());

    open_database("CREATE TABLE extra (name TEXT, value TEXT, description TEXT);");
    const std::string failed = "user database \"" + (data / "user.db").string() + "\" failed, ";
    // Each case gives a table name, the rows the list must begin with and the exact log lines. An
    // empty name reads the settings table.
    const struct {
        const char* table;
        std::vector<row> rows;
        std::vector<line> lines;
    } cases[] = {
        {"",
         {{"version", "1", "revision of this file's tables; the system refuses a file without it"},
          {"bind_local_service", "1",
           "services listen on the loopback address only; 0 opens them to the network"}},
         {}},
        {"extra", {}, {}},
        {"system; DROP TABLE system", {}, {{kError, failed + "invalid table name"}}},
        {"system--", {}, {{kError, failed + "invalid table name"}}},
        {"no_table", {}, {{kError, failed + "no such table: no_table"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        const auto list = core->command_get_system_db_list(c.table);
        const auto rows = rows_of(list);
        // The settings the database gains on opening follow the template's rows.
        EXPECT_EQ(
            std::vector<row>(rows.begin(), rows.begin() + std::min(rows.size(), c.rows.size())),
            c.rows);
        // An existing table without rows gives null just like a refused name. The comparison above
        // looks at no rows in those cases, so this check carries them; the log lines tell the two
        // apart.
        EXPECT_EQ(list == nullptr, c.rows.empty());
        EXPECT_EQ(capture->take(), c.lines);
    }
    EXPECT_EQ(run("return manager:get_default('version')").text, "1\n") << "the table is whole";
}

TEST_F(system_commands, system_configurations_from_the_database_or_else_from_the_search_path) {
    EXPECT_EQ(run("return manager:get_system_conf_list()").text, "nil\n");
    // Each folder below "conf" becomes an offer named after it; "hybrid" is capitalised in the
    // shown text while "v2" stays as it is.
    fs::create_directories(data / "conf" / "hybrid");
    fs::create_directories(data / "conf" / "v2");
    EXPECT_EQ(rows_of(core->command_get_system_conf_list()),
              (std::vector<row>{{"hybrid", "Kavrel Hybrid", ""}, {"v2", "Kavrel v2", ""}}));
    // This file adds the offer with the empty name, which comes first.
    write("default/definition.xml", "<?xml version=\"1.0\"?><node/>");
    fs::create_directories(data / "conf" / "v3");
    // Built afresh every time.
    EXPECT_EQ(rows_of(core->command_get_system_conf_list()),
              (std::vector<row>{{"", "Default", ""},
                                {"hybrid", "Kavrel Hybrid", ""},
                                {"v3", "Kavrel v3", ""},
                                {"v2", "Kavrel v2", ""}}));
    EXPECT_THAT(capture->take(), IsEmpty());

    // A database without offers falls back to the folders; one with offers gives exactly those.
    open_database();
    // The four are the default, hybrid, v3 and v2: the template brings no offers of its own.
    EXPECT_EQ(rows_of(core->command_get_system_conf_list()).size(), 4u);
    // Inserted through the second connection while the manager has the file open; the next call
    // must already return these rows, in the order of insertion and without the folders.
    sql("INSERT INTO system_conf (name,value,description) VALUES "
        "('studio','Studio','two rooms'),('field','Field','');");
    EXPECT_EQ(rows_of(core->command_get_system_conf_list()),
              (std::vector<row>{{"studio", "Studio", "two rooms"}, {"field", "Field", ""}}));
    // Lua counts from 1, so items[2] is the second row, "field".
    EXPECT_EQ(run("local l = manager:get_system_conf_list() return #l.items, l.items[2].name").text,
              "2\nfield\n");
    EXPECT_THAT(capture->take(), IsEmpty());
}

} // namespace
