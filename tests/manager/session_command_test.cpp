#include "foundation/another_user.hpp"
#include "foundation/ended_process.hpp"
#include "foundation/path_time_text.hpp"
#include "lua/bind/texts.hpp"
#include "manager/data_folder_lock.hpp"
#include "manager_fixture.hpp"
#include "shared_data/shared_data.hpp"

#include <chrono>
#include <date/date.h>
#include <future>
#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace {

using manager_test::manager_fixture;
using line = config_test::log_capture::line;
using config_test::kError;
using config_test::kInfo;
using config_test::kWarn;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct chunk_case {
    const char* chunk;
    const char* reply;
};

TEST_F(manager_fixture, small_commands_answer_from_lua) {
    write("conf/a.json", "{}");
    // Links in the data folder: to a file outside (not there), to a folder outside, to a file
    // inside.
    namespace fs = std::filesystem;
    const auto outside = root / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside / "victim.csv", data / "report.csv");
    fs::create_symlink(outside, data / "out");
    fs::create_symlink(data / "conf" / "a.json", data / "inner.csv");
    // A link to another user's folder is not followed; to one of the data folder's owner it is.
    const bool foreign = test_support::give_to_another_user(outside);
    const chunk_case cases[] = {
        {"return manager:is_id('Hips'), manager:is_id('1a'), manager:is_id('')",
         "true\nfalse\nfalse\n"},
        {"return manager:file_exists('conf/a.json'), manager:file_exists('conf')", "true\nfalse\n"},
        {"return manager:file_canonical('conf/a.json')", "conf/a.json\n"},
        {"return manager:file_canonical('missing.json')", "\n"},
        {"return manager:is_filename('conf/b.json'), manager:is_filename('conf')", "true\nfalse\n"},
        // A file to be made: its folder need not exist yet, but it stays inside the data folder.
        {"return manager:is_filename('new/b.json'), manager:is_filename('../b.json')",
         "true\nfalse\n"},
        {"return manager:sleep(0), manager:sleep(-5)", "true\ntrue\n"},
        // Where a request from outside may write: inside the data folder, through no link.
        {"return manager:is_data_file('conf/a.json'), manager:is_data_file('new.csv')",
         "true\ntrue\n"},
        {"return manager:is_data_file('conf'), manager:is_data_file('none/b.csv'), "
         "manager:is_data_file('../b.csv'), manager:is_data_file('/etc/passwd')",
         "false\nfalse\nfalse\nfalse\n"},
        {"return manager:is_data_file('report.csv'), manager:is_data_file('out/x.csv'), "
         "manager:is_data_file('inner.csv'), manager:is_data_file('conf/../report.csv')",
         foreign ? "false\nfalse\nfalse\nfalse\n" : "false\ntrue\nfalse\nfalse\n"},
        {"return manager:republish_services()", "false\n"},
        {"manager:print('a') manager:print('b\\n') return 1", "ab\n1\n"},
        {"return tostring(manager)", "{\"type\": \"manager\", \"version\": \"4.2.0\"}\n"},
        {"return manager:set_timecode('01:02:03:04')", "true\n"},
    };
    for (const chunk_case& c : cases) {
        const reply r = run(c.chunk);
        EXPECT_EQ(r.status, 0) << c.chunk << ": " << r.text;
        EXPECT_EQ(r.text, c.reply) << c.chunk;
    }
}

TEST_F(manager_fixture, methods_need_the_colon) {
    const reply r = run("return manager.quit()");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.text, HasSubstr("bad argument #1 (manager expected, got no value)"));
    EXPECT_FALSE(core->is_quitting());
}

TEST_F(manager_fixture, load_script_logs_its_output_or_its_error) {
    write("empty.lua", "");
    write("fails.lua", "error('broken here')");
    write("prints.lua", "manager:print('ok')");
    EXPECT_FALSE(core->command_load_script("empty.lua"));
    EXPECT_TRUE(capture->take().empty());

    EXPECT_FALSE(core->command_load_script("fails.lua"));
    auto lines = capture->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, kError);
    EXPECT_THAT(lines[0].text, HasSubstr("broken here"));

    EXPECT_TRUE(core->command_load_script("prints.lua"));
    EXPECT_EQ(capture->take(), (std::vector<line>{{kInfo, "ok"}}));

    EXPECT_FALSE(core->command_load_script("none.lua"));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kWarn, R"(load_script("none.lua"), failed precondition )"
                                         R"("file_exists("none.lua") == true")"}}));
}

TEST_F(manager_fixture, save_initialization_writes_what_the_script_printed) {
    write("silent.lua", "local x = 1");
    write("make.lua", "manager:print('{\"type\": \"x\"}')");
    write("out.json", "old");
    EXPECT_FALSE(core->command_save_initialization("out.json", "silent.lua"));
    EXPECT_EQ(read(data / "out.json"), "old");
    EXPECT_TRUE(core->command_save_initialization("out.json", "make.lua"));
    EXPECT_EQ(read(data / "out.json"), "{\"type\": \"x\"}");

    capture->take();
    EXPECT_FALSE(core->command_save_initialization("take", "make.lua"));
    EXPECT_FALSE(core->command_save_initialization("out.json", "gone.lua"));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{
                  {kWarn, R"(save_initialization("take", "make.lua"), failed precondition )"
                          R"("is_filename("take") == true")"},
                  {kWarn, R"(save_initialization("out.json", "gone.lua"), failed precondition )"
                          R"("file_exists("gone.lua") == true")"}}));
}

TEST_F(manager_fixture, search_path_keeps_readable_folders_and_reports_the_rest) {
    std::filesystem::create_directories(root / "a");
    const std::string list = (root / "a").string() + ";;" + (root / "missing").string();
    EXPECT_FALSE(core->command_set_search_path(list));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kWarn, "path name \"" + (root / "missing").string() +
                                             "\" is not a readable directory, not adding to "
                                             "search path"}}));
    EXPECT_EQ(core->get_shared_data()->get_search_path(),
              (std::vector<std::filesystem::path>{data, root / "a"}));

    EXPECT_TRUE(core->command_set_search_path(""));
    EXPECT_EQ(core->get_shared_data()->get_search_path(),
              (std::vector<std::filesystem::path>{data}));
}

TEST_F(manager_fixture, log_file_kind_follows_the_extension_and_moves_with_the_data_folder) {
    std::filesystem::create_directories(data / "logs");
    EXPECT_FALSE(core->command_log("logs"));
    EXPECT_EQ(capture->take(), (std::vector<line>{{kWarn, R"(log("logs"), failed precondition )"
                                                          R"("is_filename("logs") == true")"}}));

    ASSERT_TRUE(core->command_log("system.xml"));
    EXPECT_THAT(read(data / "system.xml"), HasSubstr("set system log file, "));
    EXPECT_EQ(read(data / "system.xml").rfind("<?xml", 0), 0u);

    ASSERT_TRUE(core->command_log("log.json"));
    EXPECT_THAT(read(data / "log.json"),
                HasSubstr("set system log file, \\\"" + (data / "log.json").string()));

    ASSERT_TRUE(core->command_set_data_path("data2"));
    const auto moved = data / "data2";
    EXPECT_TRUE(std::filesystem::is_directory(moved / "take"));
    EXPECT_TRUE(std::filesystem::is_directory(moved / "default"));
    EXPECT_THAT(read(moved / "log.json"), HasSubstr("set system log file, "));
    EXPECT_EQ(core->get_shared_data()->get_search_path().front(), moved);
}

// A log file that cannot be opened takes nothing from the log that is open: it goes on taking
// entries, the refusal among them, with its earlier ones kept, where opening its name again
// would begin it anew.
TEST_F(manager_fixture, a_refused_log_file_keeps_the_log_that_was_open) {
    namespace fs = std::filesystem;
    ASSERT_EQ(::mkfifo((data / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink("nowhere/log.json", data / "dangling.json");
    ASSERT_TRUE(core->command_log("log.json"));
    const std::string first = "set system log file, \\\"" + (data / "log.json").string();
    for (const char* target : {"fifo.json", "dangling.json", "missing/log.json"}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(core->command_log(target));
        const std::string text = read(data / "log.json");
        EXPECT_THAT(text, HasSubstr(first));
        EXPECT_THAT(text, HasSubstr((data / target).string() + "\\\""));
    }
    EXPECT_EQ(fs::status(data / "fifo.json").type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(data / "nowhere"));
}

// A log begins its file anew, so it opens only a file that holds a log of either kind, or
// nothing: a document or a take's file reached by the log's name is refused and left whole.
TEST_F(manager_fixture, a_log_never_empties_a_file_that_holds_something_else) {
    namespace fs = std::filesystem;
    const std::string document = R"({"type": "location_list", "items": []})";
    write("places.json", document);
    write("take/2026-01-01/0001/take.vTake", document);
    write("empty.json", "");
    write("cleared.json", "\n\n");
    ASSERT_TRUE(core->command_log("old.xml"));
    ASSERT_TRUE(core->command_log("log.json"));
    const struct {
        const char* name;
        const char* target; // what the name links to, or nothing
        bool opens;
    } cases[] = {
        {"places.json", nullptr, false},
        {"link.json", "places.json", false},
        {"take.json", "take/2026-01-01/0001/take.vTake", false},
        {"empty.json", nullptr, true},
        {"cleared.json", nullptr, true},
        {"old.xml", nullptr, true},
        {"log.json", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.target != nullptr) {
            fs::create_symlink(c.target, data / c.name);
        }
        const fs::path real = fs::canonical(data / c.name);
        const std::string before = read(real);
        EXPECT_EQ(core->command_log(c.name), c.opens);
        if (!c.opens) {
            EXPECT_EQ(read(real), before);
            EXPECT_THAT(read(data / "log.json"), HasSubstr("it holds something other than a log"));
        }
        ASSERT_TRUE(core->command_log("log.json"));
    }
}

// A name of the data folder that something a write cannot use stands on (a link leading out of
// it, a loop, a folder) is refused: the write never lands in the file of that
// name in a later folder of the search path, such as the installation's.
TEST_F(manager_fixture, a_name_taken_in_the_data_folder_is_not_written_in_another_folder) {
    namespace fs = std::filesystem;
    const fs::path installation = root / "installation";
    const fs::path outside = root / "outside";
    fs::create_directories(installation);
    fs::create_directories(outside);
    ASSERT_TRUE(core->command_set_search_path(installation.string()));
    std::ofstream(outside / "kept.json") << "kept";
    // A link to another user's file: only root can make one.
    const bool foreign = test_support::give_to_another_user(outside);
    fs::create_symlink(outside / "kept.json", data / "out.json");
    fs::create_symlink("loop.json", data / "loop.json");
    fs::create_directories(data / "folder.json");
    ASSERT_TRUE(core->command_log("log.json"));
    std::vector<const char*> names = {"loop.json", "folder.json"};
    if (foreign) {
        names.push_back("out.json");
    }
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(core->command_is_filename(name));
        EXPECT_FALSE(core->command_log(name));
        EXPECT_THAT(read(data / "log.json"),
                    HasSubstr("failed to use path name \\\"" + (data / name).string()));
    }
    EXPECT_EQ(read(outside / "kept.json"), "kept");
    EXPECT_TRUE(fs::is_empty(installation));
    // A free name is the data folder's own.
    EXPECT_TRUE(core->command_is_filename("free.json"));
    EXPECT_TRUE(core->command_log("free.json"));
    EXPECT_TRUE(fs::exists(data / "free.json"));
}

// Links the data folder's owner made to places of their own are followed: a document saved,
// a log and the user database through them land where they lead, never in the installation. A
// link to another user's folder is refused with the link and the cause named.
TEST_F(manager_fixture, links_the_owner_made_to_their_own_places_are_followed) {
    namespace fs = std::filesystem;
    const fs::path installation = root / "installation";
    const fs::path elsewhere = root / "elsewhere";
    for (const fs::path& folder :
         {installation / "default", elsewhere / "default", elsewhere / "logs", root / "foreign"}) {
        fs::create_directories(folder);
    }
    ASSERT_TRUE(core->command_set_search_path(installation.string()));
    fs::remove_all(data / "default");
    fs::create_directory_symlink(elsewhere / "default", data / "default");
    fs::create_directory_symlink(elsewhere / "logs", data / "logs");
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, elsewhere / "user.db");
    fs::create_symlink(elsewhere / "user.db", data / "user.db");

    write("make.lua", "manager:print('{\"type\": \"x\"}')");
    EXPECT_TRUE(core->command_save_initialization("default/configuration.json", "make.lua"));
    EXPECT_TRUE(fs::exists(elsewhere / "default/configuration.json"));
    EXPECT_TRUE(core->command_log("logs/log.json"));
    EXPECT_THAT(read(elsewhere / "logs/log.json"), HasSubstr("set system log file"));
    EXPECT_TRUE(core->command_open_database("user.db"));
    EXPECT_THAT(read(elsewhere / "logs/log.json"),
                HasSubstr("opened database file, \\\"" + (data / "user.db").string()));
    EXPECT_TRUE(fs::is_empty(installation / "default"));

    if (!test_support::give_to_another_user(root / "foreign")) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    fs::create_directories(installation / "exports");
    fs::create_directory_symlink(root / "foreign", data / "exports");
    EXPECT_FALSE(core->command_save_initialization("exports/configuration.json", "make.lua"));
    EXPECT_THAT(read(elsewhere / "logs/log.json"),
                HasSubstr("\\\"" + (data / "exports").string() + "\\\" is a link to \\\"" +
                          (root / "foreign").string() + "\\\", which another user owns"));
    EXPECT_TRUE(fs::is_empty(installation / "exports"));
    EXPECT_TRUE(fs::is_empty(root / "foreign"));
}

// A link the owner made for a log still to come (logs kept under a folder of their own) is
// followed into the folder the log is made in, when that folder is there and theirs; into a folder
// that is not there, or another user's, it is refused with the link and the true cause.
TEST_F(manager_fixture, a_link_made_for_a_log_still_to_come_leads_into_its_owners_folder) {
    namespace fs = std::filesystem;
    const fs::path installation = root / "installation";
    const fs::path logs = root / "elsewhere" / "logs";
    const fs::path foreign = root / "foreign";
    for (const fs::path& folder : {installation, logs, foreign}) {
        fs::create_directories(folder);
    }
    ASSERT_TRUE(core->command_set_search_path(installation.string()));
    ASSERT_TRUE(core->command_log("log.json"));
    const bool given = test_support::give_to_another_user(foreign);
    struct refused {
        const char* name;
        fs::path target;
        std::string cause;
    };
    std::vector<refused> cases = {
        {"nowhere.json", root / "elsewhere" / "none" / "log.json",
         "which cannot be reached: No such file or directory"},
    };
    if (given) {
        cases.push_back({"theirs.json", foreign / "log.json", "which another user owns"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_symlink(c.target, data / c.name);
        EXPECT_FALSE(core->command_log(c.name));
        EXPECT_THAT(read(data / "log.json"),
                    HasSubstr("\\\"" + (data / c.name).string() + "\\\" is a link to \\\"" +
                              c.target.string() + "\\\", " + c.cause));
        EXPECT_FALSE(fs::exists(c.target));
    }
    fs::create_symlink(logs / "log.json", data / "kept.json");
    ASSERT_TRUE(core->command_log("kept.json"));
    EXPECT_THAT(read(logs / "log.json"), HasSubstr("set system log file"));
    EXPECT_TRUE(fs::is_symlink(data / "kept.json"));
    EXPECT_TRUE(fs::is_empty(installation));
    EXPECT_TRUE(fs::is_empty(foreign));
}

// What a setting holds in the database file itself, read by a connection of the test's own.
std::string stored_setting(const std::filesystem::path& database, const std::string& name) {
    sqlite3* connection = nullptr;
    std::string value = "(unreadable)";
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection, "SELECT value FROM system WHERE name = ?", -1,
                               &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK) {
            value = sqlite3_step(statement) == SQLITE_ROW
                        ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                        : "(none)";
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return value;
}

// A log line as the JSON log holds it.
std::string in_json(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    return out;
}

// Every refused move leaves the manager on its folder with its log and database open: the log
// goes on where it was (its earlier entries kept, never begun anew) and a setting written after
// reaches the database file.
TEST_F(manager_fixture, a_refused_data_path_keeps_the_folder_its_log_and_its_database) {
    namespace fs = std::filesystem;
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
    ASSERT_TRUE(core->command_open_database("user.db"));
    ASSERT_TRUE(core->command_log("log.json"));
    write("notes.txt", "x");
    const auto held = root / "held";
    fs::create_directories(held);
    QTX::veltra::data_folder_lock holder;
    ASSERT_EQ(holder.take(held), QTX::veltra::data_folder_lock::outcome::held);
    const auto outside = [&](const std::string& given) {
        return "failed to use data folder \"" + given +
               "\", a relative one must name a folder inside \"" + data.string() + "\"";
    };
    const auto notes = (data / "notes.txt").string();
    const struct {
        const char* what;
        std::string path;
        std::string line;
    } cases[] = {
        {"below a file", notes + "/x",
         "failed to create data folder \"" + notes + "/x\", Not a directory"},
        {"a relative one that leaves the folder", "../outside", outside("../outside")},
        {"a relative one that is a file", "notes.txt", outside("notes.txt")},
        {"a file", notes, "failed to use data folder \"" + notes + "\", Not a directory"},
        {"in use", held.string(),
         "data folder \"" + held.string() + "\" is in use by another core of this process (pid " +
             std::to_string(::getpid()) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(core->command_set_data_path(c.path));
        EXPECT_EQ(core->command_get_preference()->data_path, data.string());
        EXPECT_EQ(core->get_shared_data()->get_search_path().front(), data);
        EXPECT_THAT(read(data / "log.json"), HasSubstr(in_json(c.line)));
        EXPECT_EQ(run("return manager:set_default('export_type', 'bvh')").text, "true\n");
        EXPECT_EQ(stored_setting(data / "user.db", "export_type"), "bvh");
        EXPECT_EQ(run("return manager:set_default('export_type', 'csv')").text, "true\n");
        EXPECT_EQ(stored_setting(data / "user.db", "export_type"), "csv");
    }
    // Nor does a move onto the folder it is on begin it anew.
    EXPECT_TRUE(core->command_set_data_path(data.string()));
    // The log was never begun anew: it holds the line of its opening once, and every refusal.
    const std::string log = read(data / "log.json");
    const std::string opened = "set system log file, ";
    EXPECT_EQ(log.find(opened), log.rfind(opened));
    for (const auto& c : cases) {
        EXPECT_THAT(log, HasSubstr(in_json(c.line))) << c.what;
    }
    EXPECT_THAT(log, HasSubstr("set data path, " + in_json("\"" + data.string() + "\"")));
}

// A move whose database does not open in the new folder (there, a damaged user.db) is not
// answered as done: settings written after it would be kept in memory only.
TEST_F(manager_fixture, a_move_whose_database_does_not_open_again_fails) {
    namespace fs = std::filesystem;
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
    ASSERT_TRUE(core->command_open_database("user.db"));
    const auto moved = root / "moved";
    fs::create_directories(moved);
    std::ofstream(moved / "user.db") << "not a database";
    EXPECT_FALSE(core->command_set_data_path(moved.string()));
    EXPECT_EQ(core->command_get_preference()->data_path, moved.string());
}

// An open_database that is refused leaves the database that was open open, whatever the refused
// file is: a setting written after it is stored in that database's file, and is there for the
// next start.
TEST_F(manager_fixture, a_refused_database_leaves_the_open_one_open) {
    namespace fs = std::filesystem;
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
    ASSERT_TRUE(core->command_open_database("user.db"));
    write("log.json", "{\"type\": \"log\", \"items\": [\n]}");
    fs::create_directories(data / "folder.db");
    ASSERT_EQ(::mkfifo((data / "fifo.db").c_str(), 0600), 0);
    const struct {
        const char* what;
        const char* name;
    } cases[] = {
        {"not a database", "log.json"},
        {"a folder", "folder.db"},
        {"a FIFO", "fifo.db"},
        {"a missing parent folder", "missing/user.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(core->command_open_database(c.name));
        EXPECT_EQ(core->command_get_preference()->database_path, "user.db");
        for (const char* value : {"bvh", "csv"}) {
            EXPECT_EQ(
                run(std::string("return manager:set_default('export_type', '") + value + "')").text,
                "true\n");
            EXPECT_EQ(stored_setting(data / "user.db", "export_type"), value);
        }
    }
    EXPECT_TRUE(fs::is_fifo(data / "fifo.db"));
    EXPECT_EQ(read(data / "log.json"), "{\"type\": \"log\", \"items\": [\n]}");
}

// A log reached through a link to one of the files SQLite keeps beside a database (its rollback
// journal, write-ahead log or index) is refused, whether the file is there yet or not and whether
// the database is open or not: emptied, a journal left by a crash could no longer roll the
// database back, and one made by the log would be taken for such a journal and deleted, the log
// with it.
TEST_F(manager_fixture, a_log_linked_to_a_file_beside_the_database_is_refused) {
    namespace fs = std::filesystem;
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
    const std::string left = "what a crash left to roll back";
    const struct {
        const char* what;
        bool open;
        bool there;
    } cases[] = {
        {"left by a crash, the database not open yet", false, true},
        {"not there, the database not open yet", false, false},
        {"not there, the database open", true, false},
    };
    for (const auto& c : cases) {
        if (c.open) {
            ASSERT_TRUE(core->command_open_database("user.db"));
        }
        for (const char* side : {"user.db-journal", "user.db-wal", "user.db-shm"}) {
            SCOPED_TRACE(std::string(c.what) + ": " + side);
            fs::remove(data / side);
            if (c.there) {
                write(side, left);
            }
            fs::remove(data / "log.json");
            fs::create_symlink(side, data / "log.json");
            EXPECT_FALSE(core->command_log("log.json"));
            if (c.there) {
                EXPECT_EQ(read(data / side), left);
                fs::remove(data / side);
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(data / side)));
            }
        }
    }
}

// A folder one manager serves is refused to another, here one of the same process: it runs no
// script; the first keeps its folder when asked to move onto the other's, and once it is gone
// the folder is free.
TEST_F(manager_fixture, a_data_folder_serves_one_manager_at_a_time) {
    const std::string in_use = "data folder \"" + data.string() +
                               "\" is in use by another core of this process (pid " +
                               std::to_string(::getpid()) + ")";
    auto second = std::make_unique<QTX::veltra::manager>(data.string());
    EXPECT_EQ(second->data_folder_failure(), in_use);
    EXPECT_EQ(capture->take(), (std::vector<line>{{kError, in_use}}));
    second.reset();

    const auto other = root / "other";
    second = std::make_unique<QTX::veltra::manager>(other.string());
    ASSERT_EQ(second->data_folder_failure(), "");
    ASSERT_TRUE(core->command_log("log.json"));
    capture->take();
    EXPECT_FALSE(core->command_set_data_path(other.string()));
    EXPECT_EQ(core->command_get_preference()->data_path, data.string());
    // Its log goes on in its folder, the refusal told there.
    const std::string other_in_use = "data folder \"" + other.string() +
                                     "\" is in use by another core of this process (pid " +
                                     std::to_string(::getpid()) + ")";
    core->command_load_script("none.lua");
    EXPECT_TRUE(capture->take().empty());
    EXPECT_THAT(read(data / "log.json"), HasSubstr(in_json(other_in_use)));
    EXPECT_THAT(read(data / "log.json"), HasSubstr("none.lua"));

    core.reset();
    second.reset();
    core = std::make_unique<QTX::veltra::manager>(other.string());
    EXPECT_EQ(core->data_folder_failure(), "");
}

TEST_F(manager_fixture, state_changes_outside_the_codes_are_refused_and_not_posted) {
    std::vector<int> codes;
    const boost::signals2::scoped_connection connection =
        core->get_shared_data()->connect_state_listener(
            [&](const QTX::veltra::state_change& change) { codes.push_back(change.code); });
    // Codes outside 1..16, and numbers that name no code at all.
    const struct {
        const char* chunk;
        const char* condition;
    } refused[] = {
        {"manager:trigger_state_change(0, 'x')", "code >= 1"},
        {"manager:trigger_state_change(17, 'x')", "code < 17"},
        {"manager:trigger_state_change(99, 'x')", "code < 17"},
        {"manager:trigger_state_change(-5, '')", "code >= 1"},
        {"manager:trigger_state_change(0/0, '')", "code >= 1"},
        {"manager:trigger_state_change(1/0, '')", "code < 17"},
        {"manager:trigger_state_change(-1/0, '')", "code >= 1"},
        {"manager:trigger_state_change(math.maxinteger, '')", "code < 17"},
        {"manager:trigger_state_change(math.mininteger, '')", "code >= 1"},
        {"manager:trigger_state_change(4294967297, 'x')", "code < 17"},
        {"manager:trigger_state_change(-4294967295, 'x')", "code >= 1"},
        {"manager:trigger_state_change()", "code >= 1"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(run(std::string("return ") + r.chunk).text, "false\n") << r.chunk;
        const std::vector<line> lines = capture->take();
        ASSERT_EQ(lines.size(), 1u) << r.chunk;
        EXPECT_EQ(lines[0].severity, kWarn);
        EXPECT_THAT(lines[0].text,
                    EndsWith(std::string(", failed precondition \"") + r.condition + "\""))
            << r.chunk;
    }
    EXPECT_FALSE(core->command_trigger_state_change(17, "x"));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{
                  {kWarn, R"(trigger_state_change(17, "x"), failed precondition "code < 17")"}}));
    EXPECT_TRUE(core->command_trigger_state_change(10, ""));
    EXPECT_TRUE(core->command_trigger_state_change(16, "x"));
    EXPECT_EQ(codes, (std::vector<int>{10, 16}));
    EXPECT_THAT(capture->take(), IsEmpty());
}

TEST_F(manager_fixture, set_date_time_answers_true_only_near_now) {
    using namespace std::chrono;
    const auto now = floor<seconds>(QTX::veltra::utc_now());
    // 2^64 nanoseconds ahead, whose count would wrap to within a second of now.
    const auto wrapping = now + seconds(18446744074);
    const struct {
        std::string text;
        const char* answer;
    } cases[] = {
        {date::format("%F %T", now), "true\n"},
        {date::format("%F %T", wrapping), "false\n"},
        {"9999-12-31 23:59:59", "false\n"},
        {"-9999-01-01 00:00:00", "false\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run("return manager:set_date_time('" + c.text + "')").text, c.answer) << c.text;
    }
}

TEST_F(manager_fixture, sleep_ends_when_a_quit_comes) {
    const auto start = std::chrono::steady_clock::now();
    auto slept = std::async(std::launch::async, [&] { return run("return manager:sleep(60)"); });
    // The quit may come before or during the sleep; either way the sleep ends.
    EXPECT_TRUE(core->command_quit());
    ASSERT_EQ(slept.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(slept.get().text, "true\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

} // namespace

namespace {

TEST_F(manager_fixture, database_template_is_copied_into_the_data_folder_and_settings_move_on) {
    const auto work = root / "work";
    std::filesystem::create_directories(work);
    std::filesystem::copy_file(VELTRA_USER_DB_TEMPLATE, work / "user.db");
    ASSERT_TRUE(core->command_set_search_path(work.string()));
    capture->take();

    ASSERT_TRUE(core->command_open_database("user.db"));
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "user.db"));
    EXPECT_THAT(capture->take(),
                ::testing::Contains(
                    line{kInfo, "opened database file, \"" + (data / "user.db").string() + "\""}));
    EXPECT_EQ(run("return manager:get_preference()").status, 0);

    auto& hub = *core->get_shared_data();
    const struct {
        const char* name;
        const char* stored;
        const char* after;
    } settings[] = {
        {"export_type", "FBX", "csv"},
        {"export_type", "fbx2", "fbx2"},
        {"auto_export_path", "{path}/take.FBX", "{path}/take.csv"},
        {"auto_export_path", "{path}/take.fbx.bak", "{path}/take.fbx.bak"},
    };
    for (const auto& s : settings) {
        ASSERT_TRUE(hub.write_system_nvp(s.name, s.stored));
        ASSERT_TRUE(core->command_open_database("user.db"));
        std::string value;
        ASSERT_TRUE(hub.read_system_value<std::string>(s.name, value));
        EXPECT_EQ(value, s.after) << s.stored;
    }
    EXPECT_FALSE(core->command_open_database("other.db"));
}

// A link the data folder's owner made for the database still to come leads the template's copy
// to where it points, in a folder of that owner's; the link stays and the copy opens through it.
TEST_F(manager_fixture, database_template_is_copied_to_where_the_owners_link_leads) {
    namespace fs = std::filesystem;
    const auto work = root / "work";
    const auto elsewhere = root / "elsewhere";
    fs::create_directories(work);
    fs::create_directories(elsewhere);
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, work / "user.db");
    ASSERT_TRUE(core->command_set_search_path(work.string()));
    fs::create_symlink(elsewhere / "user.db", data / "user.db");
    ASSERT_TRUE(core->command_open_database("user.db"));
    EXPECT_TRUE(fs::is_symlink(data / "user.db"));
    EXPECT_EQ(fs::status(elsewhere / "user.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(core->get_shared_data()->write_system_nvp("export_type", "bvh"));
    EXPECT_EQ(stored_setting(elsewhere / "user.db", "export_type"), "bvh");
}

} // namespace

namespace {

// The scripting vocabulary: every command is a method of the global manager.
constexpr const char* kMethods[] = {
    "calibrate_from_take",
    "close",
    "configuration",
    "configuration_matches_take",
    "connect",
    "connected",
    "enumerate",
    "erase",
    "export",
    "file_exists",
    "file_canonical",
    "geocode_address",
    "get_default",
    "get_export_type_list",
    "get_location_list",
    "get_node_ancestor",
    "get_node_default",
    "get_node_visit_order",
    "get_preference",
    "get_ractor_list",
    "get_settings",
    "get_system_conf_list",
    "get_system_db_list",
    "get_system_info",
    "get_take",
    "get_wifi_list",
    "get_zeroconf_list",
    "have_take",
    "initialize_session",
    "insert",
    "insert_node",
    "is_configured",
    "is_connected",
    "is_data_file",
    "is_filename",
    "is_id",
    "is_reading",
    "is_taking",
    "is_tracking",
    "load_configuration",
    "load_location",
    "load_plugin",
    "load_ractor",
    "load_script",
    "load_take",
    "location",
    "log",
    "merge_configuration",
    "open",
    "open_database",
    "parent",
    "print",
    "quit",
    "ractor",
    "reading",
    "republish_services",
    "reset_ractor",
    "reset_wifi",
    "restart",
    "save_configuration",
    "save_initialization",
    "save_location",
    "save_ractor",
    "service",
    "set_data_path",
    "set_date_time",
    "set_default",
    "set_local_mode",
    "set_node_rotate",
    "set_node_pose",
    "set_node_translate",
    "set_node_marker",
    "set_pose",
    "set_pose_marker",
    "set_search_path",
    "set_timecode",
    "set_wifi",
    "shutdown",
    "sleep",
    "start",
    "start_take",
    "stop",
    "stop_take",
    "track_take",
    "trigger_state_change",
    "unique_id",
    "unload_plugin",
    "write_configuration",
};

TEST_F(manager_fixture, every_command_is_a_method_that_needs_the_manager) {
    EXPECT_EQ(std::size(kMethods), 88u);
    for (const char* name : kMethods) {
        const std::string method = std::string("manager.") + name;
        EXPECT_EQ(run("return type(" + method + ")").text, "function\n") << name;
        const reply r = run(method + "(1, 2)");
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_THAT(r.text, HasSubstr("bad argument #1 (manager expected, got number)")) << name;
    }
    EXPECT_FALSE(core->is_quitting());
}

TEST_F(manager_fixture, version_is_a_read_only_value) {
    EXPECT_EQ(run("return manager.version.version, manager.version.product_name, "
                  "manager.version.is_kavrel")
                  .text,
              "4.2.0\nVeltra\nfalse\n");
    EXPECT_THAT(run("manager.version = 1").text,
                HasSubstr(QTX::veltra::lua_bind::texts::readonly_variable));
    EXPECT_THAT(run("manager.new()").text,
                HasSubstr(QTX::veltra::lua_bind::texts::not_constructible));
    EXPECT_EQ(run("return manager.nothing").text, "nil\n");
}

} // namespace

// Settling in a data folder cleans what crashed saves left there from the folder's held
// descriptor: the owner's link for "default" to a folder of root's is judged as any other link
// and refused, so root's files there, stale temporaries by their name, are never removed.
TEST_F(manager_fixture, settling_in_a_data_folder_removes_nothing_its_owners_links_lead_to) {
    namespace fs = std::filesystem;
    if (!test_support::can_give_files_away()) {
        std::cout << "skipped: needs root, to give the data folder to another user\n";
        return;
    }
    const std::string dead = std::to_string(test_support::ended_process());
    const fs::path owned = root / "owned";
    const fs::path roots = root / "roots";
    fs::create_directories(owned);
    fs::create_directories(roots);
    const std::string stale = ".places.xml.tmp-" + dead + "-1";
    fs::create_directory_symlink(roots, owned / "default");
    ASSERT_TRUE(test_support::give_to_another_user(owned));
    // Root's own: the service's temporaries, left where it last ran and in root's folder.
    std::ofstream(owned / stale) << "left by a crashed save";
    std::ofstream(roots / stale) << "root's own file";

    core->command_set_data_path(owned.string());
    EXPECT_FALSE(fs::exists(owned / stale));
    EXPECT_EQ(read(roots / stale), "root's own file");
    EXPECT_TRUE(fs::is_symlink(owned / "default"));
}
