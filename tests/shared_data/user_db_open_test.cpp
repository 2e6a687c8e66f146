// Opening the user database: the template as shipped, older files brought up to date, files that
// are no user database refused untouched, and what opening and closing load and save.
#include "foundation/returns_within.hpp"
#include "user_db_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace hub_test;
using QTX::veltra::configuration_node;
using QTX::veltra::shared_data_access;

// Tables with their columns, and indexes with their columns and uniqueness; column order is not
// compared, since a column an older file gains comes last.
std::vector<std::string> schema_of(sqlite3* connection) {
    auto out = rows_of(connection,
                       "SELECT m.name||'.'||p.name||' '||p.type||' pk'||p.pk||' nn'||p.\"notnull\" "
                       "FROM sqlite_master m JOIN pragma_table_info(m.name) p "
                       "WHERE m.type='table' ORDER BY 1;");
    const auto indexes =
        rows_of(connection, "SELECT m.name||' '||il.name||' unique'||il.\"unique\"||' '||"
                            "(SELECT group_concat(ii.name) FROM pragma_index_info(il.name) ii) "
                            "FROM sqlite_master m JOIN pragma_index_list(m.name) il "
                            "WHERE m.type='table' ORDER BY 1;");
    out.insert(out.end(), indexes.begin(), indexes.end());
    return out;
}

std::vector<std::string> template_schema() {
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open_v2(VELTRA_USER_DB_TEMPLATE, &connection, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    auto out = schema_of(connection);
    sqlite3_close(connection);
    return out;
}

TEST_F(UserDatabase, TemplateIsOwnerOnlyAndHoldsFourteenTables) {
    using std::filesystem::perms;
    const auto mode = std::filesystem::status(VELTRA_USER_DB_TEMPLATE).permissions();
    EXPECT_EQ(mode & perms::all, perms::owner_read | perms::owner_write);
    EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE type='table' "
                   "AND name NOT LIKE 'sqlite_%';"),
              std::vector<std::string>{"14"});
    EXPECT_EQ(one("SELECT count(*) FROM system_conf;"), "0");
    EXPECT_EQ(
        rows("SELECT name,value FROM system WHERE name IN "
             "('bind_local_service','export_type','auto_export') ORDER BY name;"),
        (std::vector<std::string>{"auto_export|0", "bind_local_service|1", "export_type|csv"}));
    EXPECT_NE(one("SELECT value FROM system WHERE name='version';"), "");
}

TEST_F(UserDatabase, TemplateOpensWithoutChangingItsTables) {
    const auto before = one("PRAGMA schema_version;");
    log_capture log;
    ASSERT_TRUE(hub->open_database(path));
    EXPECT_EQ(one("PRAGMA schema_version;"), before);
    EXPECT_TRUE(log.take().empty());

    // What opening loads: the stored settings' run-time copies and the defaults it writes.
    std::string value;
    ASSERT_TRUE(hub->read_system_nvp("_bind_local_service", value));
    EXPECT_EQ(value, "1");
    EXPECT_EQ(rows("SELECT name,value FROM system WHERE name LIKE 'kavrel_%' ORDER BY name;"),
              (std::vector<std::string>{"kavrel_natnet|0", "kavrel_openvr|0"}));
}

struct older_case {
    const char* label;
    // Run on the older file before the hub opens it.
    const char* prepare;
};

class OlderDatabase : public UserDatabase, public ::testing::WithParamInterface<older_case> {};

TEST_P(OlderDatabase, IsBroughtToTheTemplatesTablesKeepingItsRows) {
    make_older();
    exec(GetParam().prepare);
    log_capture log;
    ASSERT_TRUE(hub->open_database(path));
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(schema_of(peer), template_schema());
    EXPECT_EQ(rows("SELECT key,uri,uuid FROM node;"), std::vector<std::string>{"7|Bus/Node03|"});
    EXPECT_EQ(hub->name_mapping("Node01"), "Pelvis");

    // A record of the older file is found by its source; new records take uuids.
    configuration_node old_node("a", "", "serial://Bus/Node03");
    EXPECT_TRUE(hub->register_node_source(old_node));
    configuration_node new_node("b", "", "serial://Bus/Node04");
    new_node.uuid = "5f0c4c7e-2f4b-4a53-9d2a-0b7f1a2c3d4e";
    EXPECT_TRUE(hub->register_node_source(new_node));
    EXPECT_EQ(one("SELECT count(*) FROM node;"), "2");

    // Once current, a second open changes nothing.
    ASSERT_TRUE(hub->close_database());
    const auto migrated = one("PRAGMA schema_version;");
    ASSERT_TRUE(hub->open_database(path));
    EXPECT_EQ(one("PRAGMA schema_version;"), migrated);
}

INSTANTIATE_TEST_SUITE_P(
    Migrations, OlderDatabase,
    ::testing::Values(older_case{"WithoutNodeSettings", "SELECT 1;"},
                      older_case{"NodeSettingsWithoutTimeStep",
                                 "CREATE TABLE node_settings (  key INTEGER PRIMARY KEY "
                                 "AUTOINCREMENT,  name TEXT,  gselect NUMBER,  gain NUMBER,  "
                                 "gain_sensor NUMBER,  track_gyroscope_bias NUMBER,  "
                                 "pipeline_select NUMBER,  UNIQUE (name));"
                                 "INSERT INTO node_settings (key,name,gselect) "
                                 "VALUES (0,'default',8);"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(UserDatabase, AFailedMigrationStepLandsNothingAndIsTriedAgainAtTheNextOpen) {
    make_older();
    // The index name is taken, so the node step fails after its two columns were added.
    exec("CREATE INDEX node_uuid ON location (name);");
    log_capture log;
    ASSERT_TRUE(hub->open_database(path));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, config_test::kError);
    EXPECT_NE(lines[0].text.find("node_uuid"), std::string::npos) << lines[0].text;
    EXPECT_EQ(one("SELECT count(*) FROM pragma_table_info('node') WHERE name='uuid';"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE name='node_version';"), "0");

    ASSERT_TRUE(hub->close_database());
    exec("DROP INDEX node_uuid;");
    ASSERT_TRUE(hub->open_database(path));
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(schema_of(peer), template_schema());
}

// Writes over part of the file: `count` bytes of `fill` (or of garbage when fill is negative)
// from `offset` on.
void overwrite(const std::filesystem::path& path, std::streamoff offset, std::size_t count,
               int fill) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    for (std::size_t i = 0; i < count; ++i) {
        file.put(static_cast<char>(fill < 0 ? 0xa5 ^ (i * 37) : fill));
    }
}

constexpr std::size_t kPage = 4096;

constexpr const char* kNoVersion = "it holds no \"version\" setting, so it is no user database";

struct refused_case {
    const char* label;
    // Turns the copy of the template into the file to refuse, by SQL, by its whole bytes, or by
    // damage done to it; all null: no file at all.
    const char* sql;
    const char* bytes;
    void (*damage)(const std::filesystem::path&);
    // What the error line gives as the cause; null: no line (nothing to open).
    const char* cause;
};

class RefusedDatabase : public UserDatabase, public ::testing::WithParamInterface<refused_case> {};

TEST_P(RefusedDatabase, IsLeftExactlyAsItWasAndNamedWithTheCause) {
    const auto& c = GetParam();
    disconnect();
    if (c.damage != nullptr) {
        c.damage(path);
    } else {
        std::filesystem::remove(path);
    }
    if (c.sql != nullptr) {
        ASSERT_EQ(sqlite3_open(path.c_str(), &peer), SQLITE_OK);
        exec(c.sql);
        disconnect();
    } else if (c.bytes != nullptr) {
        std::ofstream(path, std::ios::binary) << c.bytes;
    }
    const bool existed = std::filesystem::exists(path);
    const bool folder_there = std::filesystem::is_directory(path);
    const std::string before = existed && !folder_there ? read_bytes(path) : std::string();

    log_capture log;
    EXPECT_FALSE(hub->open_database(path));
    EXPECT_EQ(std::filesystem::exists(path), existed);
    EXPECT_EQ(std::filesystem::is_directory(path), folder_there);
    if (existed && !folder_there) {
        EXPECT_EQ(read_bytes(path), before);
    }
    // Nothing beside it either: no journal, no second file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              existed ? 1 : 0);
    // One line that names the whole path and SQLite's cause.
    std::vector<log_capture::line> expected;
    if (c.cause != nullptr) {
        expected.push_back({config_test::kError,
                            "failed to open user database \"" + path.string() + "\", " + c.cause});
    }
    EXPECT_EQ(log.take(), expected);

    // The refusal left the hub closed: the template opens next.
    const auto good = folder.path() / "good.db";
    std::filesystem::copy_file(VELTRA_USER_DB_TEMPLATE, good);
    EXPECT_TRUE(hub->open_database(good));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedDatabase,
    ::testing::Values(
        refused_case{"MissingFile", nullptr, nullptr, nullptr, "unable to open database file"},
        refused_case{"NotSqlite", nullptr, "just some text, not a database\n", nullptr,
                     "file is not a database"},
        refused_case{"ZeroLength", nullptr, "", nullptr, "no such table: system"},
        refused_case{"GarbageOverItsStart", nullptr, nullptr,
                     [](const std::filesystem::path& p) { overwrite(p, 0, 8, -1); },
                     "file is not a database"},
        refused_case{"CutInHalf", nullptr, nullptr,
                     [](const std::filesystem::path& p) {
                         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
                     },
                     "database disk image is malformed"},
        refused_case{"FirstPageZeroed", nullptr, nullptr,
                     [](const std::filesystem::path& p) { overwrite(p, 0, kPage, 0); },
                     "file is not a database"},
        refused_case{"SecondPageZeroed", nullptr, nullptr,
                     [](const std::filesystem::path& p) { overwrite(p, kPage, kPage, 0); },
                     "database disk image is malformed"},
        refused_case{"AFolder", nullptr, nullptr,
                     [](const std::filesystem::path& p) {
                         std::filesystem::remove(p);
                         std::filesystem::create_directory(p);
                     },
                     "unable to open database file"},
        refused_case{"ForeignSqlite",
                     "CREATE TABLE node (key INTEGER, uri TEXT);"
                     "INSERT INTO node VALUES (1,'keep me');",
                     nullptr, nullptr, "no such table: system"},
        refused_case{"NoVersionRow",
                     "CREATE TABLE system (name TEXT PRIMARY KEY, value TEXT, description TEXT);"
                     "CREATE TABLE node (key INTEGER, node_type_key INTEGER, uri TEXT, "
                     "source TEXT);"
                     "CREATE TABLE node_settings (key INTEGER PRIMARY KEY, name TEXT, "
                     "gselect NUMBER, gain NUMBER);"
                     "INSERT INTO node_settings (key,name,gselect) VALUES (0,'default',16);",
                     nullptr, nullptr, kNoVersion},
        refused_case{"EmptyVersion",
                     "CREATE TABLE system (name TEXT PRIMARY KEY, value TEXT, description TEXT);"
                     "INSERT INTO system VALUES ('version','','');"
                     "CREATE TABLE node (key INTEGER, node_type_key INTEGER, uri TEXT, "
                     "source TEXT);",
                     nullptr, nullptr, kNoVersion}),
    [](const auto& p) { return std::string(p.param.label); });

// Something other than a regular file where SQLite keeps the database's journal, write-ahead log
// or its index refuses the open at once, naming that file: SQLite would wait on a FIFO there for
// ever. The database and what stands beside it are left as they were, the file is not said to be
// at fault, and the open succeeds once the other is gone. A database reached through a link has
// those files beside the file it links to, where SQLite looks for them.
TEST_F(UserDatabase, AFileBesideItThatIsNoRegularFileIsRefusedWithoutWaiting) {
    disconnect();
    const struct {
        const char* suffix;
        std::filesystem::file_type type;
        const char* kind;
        bool linked;
    } cases[] = {
        {"-journal", std::filesystem::file_type::fifo, "a FIFO", false},
        {"-wal", std::filesystem::file_type::fifo, "a FIFO", false},
        {"-shm", std::filesystem::file_type::fifo, "a FIFO", false},
        {"-journal", std::filesystem::file_type::directory, "a folder", false},
        {"-journal", std::filesystem::file_type::fifo, "a FIFO", true},
        {"-wal", std::filesystem::file_type::fifo, "a FIFO", true},
    };
    const auto elsewhere = folder.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    const auto linked_file = std::filesystem::canonical(elsewhere) / "real.db";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " at " + c.suffix + (c.linked ? ", linked" : ""));
        if (c.linked) {
            std::filesystem::rename(path, linked_file);
            std::filesystem::create_symlink(linked_file, path);
        }
        const std::string before = read_bytes(path);
        const std::filesystem::path side = (c.linked ? linked_file : path).string() + c.suffix;
        if (c.type == std::filesystem::file_type::fifo) {
            ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
        } else {
            std::filesystem::create_directory(side);
        }
        log_capture log;
        const auto opened =
            test_support::returns_within([&] { return hub->open_database(path); }, {side});
        ASSERT_TRUE(opened.has_value()) << "the open waited";
        EXPECT_FALSE(*opened);
        EXPECT_EQ(log.take(),
                  (std::vector<log_capture::line>{
                      {config_test::kError,
                       "failed to open user database \"" + path.string() + "\", the file \"" +
                           side.string() + "\" beside it is " + c.kind + ", not a regular file"}}));
        EXPECT_FALSE(hub->database_file_refused());
        EXPECT_TRUE(read_bytes(path) == before) << "the database was changed";
        EXPECT_EQ(std::filesystem::status(side).type(), c.type);
        std::filesystem::remove(side);
        EXPECT_TRUE(hub->open_database(path));
        EXPECT_TRUE(hub->close_database());
        if (c.linked) {
            std::filesystem::remove(path);
            std::filesystem::rename(linked_file, path);
        }
    }
}

TEST_F(UserDatabase, ASecondOpenIsRefusedAndTheFirstStays) {
    ASSERT_TRUE(hub->open_database(path));
    const auto other = folder.path() / "other.db";
    std::filesystem::copy_file(VELTRA_USER_DB_TEMPLATE, other);
    EXPECT_FALSE(hub->open_database(other));
    EXPECT_TRUE(hub->write_system_nvp("written", "here"));
    EXPECT_EQ(one("SELECT value FROM system WHERE name='written';"), "here");
    EXPECT_TRUE(hub->close_database());
    EXPECT_FALSE(hub->close_database());
}

TEST_F(UserDatabase, OpeningLoadsPinnedHostsAndKeepsStoredDefaults) {
    // The template holds a row for every setting it describes.
    exec("INSERT OR REPLACE INTO system (name,value) VALUES "
         "('zeroconf_hostname','10.1.2.3, 10.1.2.4'),('kavrel_openvr','2'),('kavrel','3');");
    ASSERT_TRUE(hub->open_database(path));

    const auto hosts = shared_data_access::hosts(*hub);
    ASSERT_EQ(hosts.size(), 2u);
    for (const auto& [key, info] : hosts) {
        EXPECT_EQ(info.address.to_uint(), key);
        EXPECT_EQ(info.hostname, info.address.to_string());
        EXPECT_EQ(info.port, 32076);
        EXPECT_EQ(info.type, "_kavrelmocap._tcp");
        EXPECT_EQ(info.name, "KavrelMocap Data Service");
        EXPECT_EQ(info.removed, 0);
    }
    EXPECT_EQ(one("SELECT value FROM system WHERE name='kavrel_openvr';"), "2");
    EXPECT_EQ(one("SELECT value FROM system WHERE name='kavrel_natnet';"), "0");
    std::string value;
    ASSERT_TRUE(hub->read_system_nvp("_kavrel", value));
    EXPECT_EQ(value, "3");
}

TEST_F(UserDatabase, DefaultNodeIsLoadedAtOpenAndSavedAtCloseAndDestruction) {
    exec("UPDATE node_settings SET gselect=8,time_step=0.02,gain=0.25 WHERE key=0;");
    ASSERT_TRUE(hub->open_database(path));
    auto node = shared_data_access::default_node(*hub);
    EXPECT_EQ(node.id, "default");
    EXPECT_EQ(node.gselect, 8);
    EXPECT_EQ(node.time_step, 0.02);
    EXPECT_EQ(node.gain, 0.25);

    node.gselect = 16;
    shared_data_access::set_default_node(*hub, node);
    ASSERT_TRUE(hub->close_database());
    EXPECT_EQ(one("SELECT gselect,gain FROM node_settings WHERE key=0;"), "16|0.25");

    ASSERT_TRUE(hub->open_database(path));
    node.gain = 0.75;
    shared_data_access::set_default_node(*hub, node);
    hub.reset();
    EXPECT_EQ(one("SELECT gselect,gain FROM node_settings WHERE key=0;"), "16|0.75");
}

TEST_F(UserDatabase, FreeSqlIsTheHubsOwnAndReportsFailures) {
    std::string out = "kept";
    EXPECT_FALSE(shared_data_access::execute_sql(*hub, "SELECT 1;", out));
    EXPECT_EQ(out, "kept");

    ASSERT_TRUE(hub->open_database(path));
    out.clear();
    EXPECT_TRUE(shared_data_access::execute_sql(
        *hub, "SELECT name,value FROM system WHERE name='version' OR name='nothing';", out));
    EXPECT_EQ(out, "version|1\n");

    log_capture log;
    EXPECT_FALSE(shared_data_access::execute_sql(*hub, "SELEKT 1;", out));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("syntax error"), std::string::npos) << lines[0].text;
}

} // namespace
