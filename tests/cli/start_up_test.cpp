// The start of the service where it can go wrong: a data folder another process serves, a disk
// too full for the template database, a database another program holds, and failures that end
// the start before the log file is open.
#include "cli/application_fixture.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syslog.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cli_test::application;
using cli_test::cli_process;
using cli_test::reachable_copy;
using cli_test::read_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using cli_test::kStartBound;

// What the program prints on standard error for a line it logged.
std::string printed(const std::string& line) {
    return "veltra-cli: " + line + "\n";
}

// A start-up script that opens the template database (the copy in the data folder, or the
// template on the search path copied there first) and quits; it says so just before it opens.
constexpr const char* kOpensDatabase =
    "local f = io.open('opening', 'w') f:close()\n"
    "if not manager:open_database('user.db') then error('no user database', 0) end\n"
    "manager:quit()\n";

TEST_F(application, a_second_start_on_a_data_folder_in_use_touches_nothing_and_names_the_holder) {
    // The first service logs to its file, leaves a program running that it started, and
    // sleeps; a take it is recording stands in the take tree as a start-up would rebuild it.
    bootstrap("manager:log('log.json')\n"
              "os.execute('sleep 120 </dev/null >/dev/null 2>&1 & echo $! > sleeper')\n"
              "local f = io.open('started', 'w') f:close()\n"
              "manager:sleep(600)\n");
    auto first = start(in_folders());
    ASSERT_TRUE(wait_for_start()) << first->err();
    const fs::path take = root / "data" / "take" / "2026-12-17" / "0001";
    fs::create_directories(take);
    std::ofstream(take / "take.vTake") << "{\"type\": \"take\", \"vers";
    const std::string log_before = read_file(root / "data" / "log.json");
    ASSERT_THAT(log_before, HasSubstr("set system log file"));

    auto second = start(in_folders());
    EXPECT_EQ(second->wait(kStartBound), 3) << second->err();
    const std::string line = "data folder \"" + (root / "data").string() +
                             "\" is in use by another process (pid " +
                             std::to_string(first->pid()) + ")";
    EXPECT_THAT(second->err(), HasSubstr(printed(line)));
    EXPECT_THAT(syslog_texts(LOG_ERR), Contains(line));
    EXPECT_EQ(read_file(take / "take.vTake"), "{\"type\": \"take\", \"vers");
    EXPECT_FALSE(fs::exists(take / "take.vTake.damaged-1"));
    EXPECT_EQ(read_file(root / "data" / "log.json"), log_before);
    EXPECT_EQ(read_file(root / "data" / ".veltra.lock"), std::to_string(first->pid()) + "\n");

    // Killed outright, the first frees the folder, though the program it started lives on.
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(kStartBound), 128 + SIGKILL);
    int sleeper = 0;
    std::ifstream(root / "work" / "sleeper") >> sleeper;
    EXPECT_GT(sleeper, 0);
    EXPECT_EQ(sleeper > 0 ? ::kill(sleeper, 0) : -1, 0) << "the started program is gone";
    bootstrap("manager:quit()");
    auto third = start(in_folders());
    const pid_t third_pid = third->pid();
    EXPECT_EQ(third->wait(kStartBound), 0) << third->err();
    EXPECT_EQ(read_file(root / "data" / ".veltra.lock"), std::to_string(third_pid) + "\n");
    if (sleeper > 0) {
        ::kill(sleeper, SIGKILL);
    }
}

TEST_F(application, a_template_copy_cut_short_leaves_no_database_and_the_next_start_copies_it) {
    bootstrap(kOpensDatabase);
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, root / "work" / "user.db");
    fs::create_directories(root / "data");
    const std::string target = (root / "data" / "user.db").string();
    // Files of the program may grow to 64 KiB, well short of the template, as on a nearly full
    // disk; a write past it fails with EFBIG.
    auto limited = start(in_folders(), {},
                         {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 128 && exec \"$@\"", "sh"});
    EXPECT_EQ(limited->wait(kStartBound), 3) << limited->err();
    const std::string line = "failed to copy the template user database \"" +
                             (root / "work" / "user.db").string() + "\" to \"" + target +
                             "\", File too large";
    EXPECT_THAT(limited->err(), HasSubstr(printed(line)));
    EXPECT_THAT(syslog_texts(LOG_ERR), Contains(line));
    // Nothing of the copy is left: no database cut short, no temporary file.
    for (const auto& entry : fs::directory_iterator(root / "data")) {
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("user.db")));
    }

    // The script ends in an error unless the database opened.
    auto with_room = start(in_folders());
    EXPECT_EQ(with_room->wait(kStartBound), 0) << with_room->err();
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// Another program (the sqlite3 shell) holds the database in an exclusive transaction from before
// the service starts: until the service says it opens the database and a moment more, or until
// the service has ended.
TEST_F(application, a_database_another_program_holds_is_waited_for_a_while) {
    bootstrap(kOpensDatabase);
    fs::create_directories(root / "data");
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, root / "data" / "user.db");
    const std::string database = (root / "data" / "user.db").string();
    // Says it holds the transaction, waits (bounded) for the file named, then for the seconds.
    std::ofstream(root / "hold.sh") << "touch \"$1\"\n"
                                       "i=0\n"
                                       "while [ ! -e \"$2\" ] && [ $i -lt 1200 ]; do\n"
                                       "  sleep 0.05; i=$((i + 1))\n"
                                       "done\n"
                                       "sleep \"$3\"\n";
    const struct {
        const char* held_until;
        const char* seconds;
        int exit_code;
    } cases[] = {
        {"opening", "1", 0},
        {"released", "0", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held_until);
        for (const char* name : {"held", "opening", "released", "syslog"}) {
            fs::remove(root / "work" / name);
            fs::remove(root / name);
        }
        const std::string hold = ".shell sh " + (root / "hold.sh").string() + " " +
                                 (root / "held").string() + " " +
                                 (root / "work" / c.held_until).string() + " " + c.seconds + "\n";
        cli_process holder({VELTRA_SQLITE3, database}, {},
                           "BEGIN EXCLUSIVE;\n" + hold + "COMMIT;\n");
        ASSERT_TRUE(wait_for_file(root / "held")) << holder.err();

        auto child = start(in_folders());
        EXPECT_EQ(child->wait(kStartBound), c.exit_code) << child->err();
        std::ofstream(root / "work" / "released").close();
        EXPECT_EQ(holder.wait(kStartBound), 0) << holder.err();
        if (c.exit_code == 0) {
            continue;
        }
        const std::string line = "failed to open user database \"" + database +
                                 "\", it is in use by another program (database is locked)";
        EXPECT_THAT(child->err(), HasSubstr(printed(line)));
        EXPECT_THAT(syslog_texts(LOG_ERR), Contains(line));
        // Nothing is wrong with the file: no advice to set it aside.
        EXPECT_THAT(child->err(), Not(HasSubstr("aside")));
        for (const auto& text : syslog_texts(LOG_ERR)) {
            EXPECT_THAT(text, Not(HasSubstr("aside")));
        }
    }
}

// A FIFO beside the database, where SQLite keeps its journal, write-ahead log or index, holds no
// start: it ends with exit 3 and a line naming that file, without advice to set the database
// aside, and the FIFO is left as it stands.
TEST_F(application, a_fifo_beside_the_database_ends_the_start_without_waiting) {
    bootstrap(kOpensDatabase);
    fs::create_directories(root / "data");
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, root / "data" / "user.db");
    const std::string database = (root / "data" / "user.db").string();
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        const fs::path side = database + suffix;
        ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
        auto child = start(in_folders());
        EXPECT_EQ(child->wait(kStartBound), 3) << child->err();
        const std::string line = "failed to open user database \"" + database + "\", the file \"" +
                                 side.string() + "\" beside it is a FIFO, not a regular file";
        EXPECT_THAT(child->err(), HasSubstr(printed(line)));
        EXPECT_THAT(syslog_texts(LOG_ERR), Contains(line));
        EXPECT_THAT(child->err(), Not(HasSubstr("aside")));
        EXPECT_TRUE(fs::is_fifo(side));
        fs::remove(side);
    }
}

// What ends a start before a log file is open reaches standard error too, naming the file with
// the cause.
TEST_F(application, a_start_that_fails_before_its_log_is_open_says_why_on_standard_error) {
    const std::string data = (root / "data").string();
    const std::string work = (root / "work").string();
    constexpr const char* kLogsAndQuits = "manager:log('log.json')\nmanager:quit()\n";
    const auto outside_work = [&](const std::string& given) {
        return "failed to use data folder \"" + given +
               "\", a relative one must name a folder inside \"" + work + "\"";
    };
    const struct {
        const char* what;
        const char* script;
        // Made in the test's folder before the start.
        const char* file;
        std::string data_folder;
        std::string line;
        bool unwritable;
    } cases[] = {
        {"a start-up script that does not compile", "manager:quit()\nlocal x = = 1\n", nullptr,
         data, "[string \"bootstrap.lua\"]:2: unexpected symbol near '='", false},
        {"a data folder that is a file", "manager:quit()", "data", data,
         "failed to use data folder \"" + data + "\", Not a directory", false},
        {"a data folder below a file", "manager:quit()", "data", data + "/inner",
         "failed to create data folder \"" + data + "/inner\", Not a directory", false},
        {"a data folder the program may not write", "manager:quit()", nullptr, data,
         "failed to use data folder \"" + data + "\", Permission denied", true},
        // A relative one is looked for in the working folder, which holds the installation: a
        // start that went on without it would log there and open the template as its database.
        {"a relative data folder that leaves the working folder", kLogsAndQuits, nullptr,
         "../elsewhere", outside_work("../elsewhere"), false},
        {"a relative data folder that is a file", kLogsAndQuits, nullptr, "bootstrap.lua",
         outside_work("bootstrap.lua"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "data");
        fs::remove(root / "syslog");
        bootstrap(c.script);
        std::optional<reachable_copy> copy;
        if (c.unwritable) {
            fs::create_directories(root / "data");
            if (::geteuid() == 0) {
                // Root writes anywhere; the program runs as nobody over a folder of root's.
                ASSERT_TRUE(fs::exists("/usr/bin/setpriv"));
                ASSERT_FALSE(copy.emplace().program().empty()) << copy->why();
            } else {
                fs::permissions(root / "data", fs::perms(0555));
            }
        }
        if (c.file != nullptr) {
            std::ofstream(root / c.file) << "a file\n";
        }
        const std::vector<std::string> args = {"-a", "-w", (root / "work").string(), "-d",
                                               c.data_folder};
        auto child = copy ? start_as_nobody(*copy, args) : start(args);
        EXPECT_EQ(child->wait(kStartBound), 3) << child->err();
        EXPECT_THAT(child->err(), HasSubstr(c.line));
        EXPECT_FALSE(fs::exists(root / "work" / "log.json"));
    }
}

// A FIFO in the log file's place holds no start: the log is refused at once, naming the file and
// why, and the FIFO is left as it stands.
TEST_F(application, a_fifo_in_place_of_the_log_file_is_refused_without_waiting) {
    const fs::path log_file = root / "data" / "log.json";
    fs::create_directories(log_file.parent_path());
    ASSERT_EQ(::mkfifo(log_file.c_str(), 0600), 0);
    bootstrap("if not manager:log('log.json') then error('no log file', 0) end\nmanager:quit()\n");
    auto child = start(in_folders());
    EXPECT_EQ(child->wait(kStartBound), 3) << child->err();
    EXPECT_THAT(child->err(),
                HasSubstr(printed("failed to open system log file \"" + log_file.string() +
                                  "\": the file is a FIFO, not a regular file")));
    EXPECT_TRUE(fs::is_fifo(log_file));
}

// A lock file or a log file that is the user database by another name (a hard link, a symbolic
// link) ends the start of the shipped start-up script with exit 3 and a line naming the file:
// neither the process id nor a log is written into the database, which is left byte for byte.
TEST_F(application, a_lock_or_log_file_that_is_the_database_ends_the_start_and_spares_it) {
    const fs::path data = root / "data";
    const fs::path database = data / "user.db";
    const fs::path lock = data / ".veltra.lock";
    const fs::path log_file = data / "log.json";
    const auto data_text = data.string();
    const struct {
        const char* what;
        std::function<void()> link;
        std::string line;
    } cases[] = {
        {"the lock file a hard link to the database", [&] { fs::create_hard_link(database, lock); },
         "failed to use data folder \"" + data_text + "\", its lock file \"" + lock.string() +
             "\" has 1 other name (a hard link), it may be another file"},
        {"the log file a symbolic link to the database",
         [&] { fs::create_symlink("user.db", log_file); },
         "failed to open system log file \"" + log_file.string() + "\": it is a database"},
        {"the log file a hard link to the database",
         [&] { fs::create_hard_link(database, log_file); },
         "failed to open system log file \"" + log_file.string() + "\": it is a database"},
        {"the log file a symbolic link to the lock file",
         [&] { fs::create_symlink(".veltra.lock", log_file); },
         "failed to open system log file \"" + log_file.string() +
             "\": it is a data folder's lock file"},
    };
    fs::copy_file(VELTRA_SHIPPED_BOOTSTRAP, root / "work" / "bootstrap.lua");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::create_directories(data);
        fs::copy_file(VELTRA_USER_DB_TEMPLATE, database);
        const std::string before = read_file(database);
        ASSERT_FALSE(before.empty());
        c.link();
        auto child = start(in_folders());
        EXPECT_EQ(child->wait(kStartBound), 3) << child->err();
        EXPECT_THAT(child->err(), HasSubstr(printed(c.line)));
        EXPECT_EQ(read_file(database), before);
    }
}

} // namespace
