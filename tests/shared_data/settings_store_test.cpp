// Settings through the cache and a real SQLite file.
#include "hub_fixture.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hub_test;
using QTX::veltra::shared_data_access;

// A database with the `system` table and a record of every row written to it.
class SettingsStore : public ::testing::Test {
protected:
    // The hub is built but not opened on the file: a test calls open() when it wants the database,
    // so that answers from the cache alone can be checked first. The peer connection stays beside
    // the hub for the whole test, to inspect, alter or lock the same file from outside.
    void SetUp() override {
        path = folder.path() / "user.sqlite";
        ASSERT_EQ(sqlite3_open(path.c_str(), &peer), SQLITE_OK);
        // The triggers note the name of an inserted or updated row in audit, with the kind of
        // write in front. The seeding insert fires one too, so audit is emptied last: a test
        // starts with the row 'stored' and an empty record.
        exec("CREATE TABLE system (name TEXT PRIMARY KEY, value TEXT, description TEXT);"
             "CREATE TABLE audit (what TEXT);"
             "CREATE TRIGGER system_update AFTER UPDATE ON system "
             "BEGIN INSERT INTO audit VALUES ('update ' || new.name); END;"
             "CREATE TRIGGER system_insert AFTER INSERT ON system "
             "BEGIN INSERT INTO audit VALUES ('insert ' || new.name); END;"
             "INSERT INTO system (name, value) VALUES ('stored', 'from-db');"
             "DELETE FROM audit;");
        hub = make_hub();
    }
    void TearDown() override {
        hub.reset();
        sqlite3_close(peer);
    }

    // A failed ASSERT in a helper leaves the helper alone; the calling test runs on, already
    // marked as failed. The same holds for exec().
    void open() { ASSERT_TRUE(shared_data_access::db(*hub).open(path.string())); }

    void exec(const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(peer, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
    }

    // Returns the first column of the rows, with NULL turned into an empty string. No rows give an
    // empty vector, which is how a test recognises a missing row.
    std::vector<std::string> query(const std::string& sql) {
        std::vector<std::string> rows;
        sqlite3_exec(
            peer, sql.c_str(),
            [](void* out, int, char** texts, char**) {
                static_cast<std::vector<std::string>*>(out)->push_back(texts[0] ? texts[0] : "");
                // A value other than zero would make SQLite stop after this row.
                return 0;
            },
            &rows, nullptr);
        return rows;
    }

    // Reading also empties the record, so a call reports the writes made since the previous one.
    std::vector<std::string> audit() {
        auto rows = query("SELECT what FROM audit;");
        exec("DELETE FROM audit;");
        return rows;
    }

    temp_folder folder;
    std::filesystem::path path;
    sqlite3* peer = nullptr;
    std::shared_ptr<shared_data> hub;
};

TEST_F(SettingsStore, CacheAnswersUntilAStoredRowWins) {
    std::string v = "untouched";
    EXPECT_FALSE(hub->read_system_nvp("stored", v));
    EXPECT_EQ(v, "untouched");
    EXPECT_TRUE(hub->write_system_nvp("stored", "from-cache"));
    EXPECT_TRUE(hub->write_system_nvp("only_cached", "x"));
    ASSERT_TRUE(hub->read_system_nvp("stored", v));
    EXPECT_EQ(v, "from-cache");

    // Opening does not push cached values into the table: 'stored' was cached as "from-cache", yet
    // the row still holds its own value and wins from here on.
    open();
    ASSERT_TRUE(hub->read_system_nvp("stored", v));
    EXPECT_EQ(v, "from-db");
    ASSERT_TRUE(hub->read_system_nvp("only_cached", v));
    EXPECT_EQ(v, "x") << "a name without a row is still answered from the cache";
}

TEST_F(SettingsStore, WritesTouchTheTableOnlyWhenTheValueChanges) {
    open();
    // The steps build on one another. 'stored' is updated when it becomes "new" and left alone
    // when "new" is written again; 'fresh' is inserted first and then updated to an empty value,
    // which counts as a change. The empty name is a valid key, and its record is "insert " with
    // nothing after the blank. '_runtime' reports success without a row.
    const struct {
        const char* name;
        const char* value;
        std::vector<std::string> written;
    } steps[] = {
        {"stored", "from-db", {}},       {"stored", "new", {"update stored"}},
        {"stored", "new", {}},           {"fresh", "1", {"insert fresh"}},
        {"fresh", "", {"update fresh"}}, {"", "empty-name", {"insert "}},
        {"_runtime", "r", {}},
    };
    for (const auto& s : steps) {
        EXPECT_TRUE(hub->write_system_nvp(s.name, s.value)) << s.name;
        EXPECT_EQ(audit(), s.written) << s.name << "=" << s.value;
    }
    EXPECT_EQ(query("SELECT value FROM system WHERE name='stored';"),
              std::vector<std::string>{"new"});
    EXPECT_TRUE(query("SELECT value FROM system WHERE name='_runtime';").empty());
    std::string v;
    ASSERT_TRUE(hub->read_system_nvp("", v));
    EXPECT_EQ(v, "empty-name");
}

TEST_F(SettingsStore, RuntimeNamesNeverReachTheDatabase) {
    // The row is planted under a name with a leading underscore so that a lookup in the table
    // would find it. The failed read below then proves that the table was not asked, not merely
    // that it had no such row.
    exec("INSERT INTO system (name, value) VALUES ('_session', 'in-db');");
    open();
    std::string v = "untouched";
    EXPECT_FALSE(hub->read_system_nvp("_session", v)) << "a run-time name was read from the table";
    EXPECT_EQ(v, "untouched");
    hub->write_system_nvp("_session", "mine");
    ASSERT_TRUE(hub->read_system_nvp("_session", v));
    EXPECT_EQ(v, "mine");
}

TEST_F(SettingsStore, MissingTableIsLoggedAndAWriteReportsItWasNotSaved) {
    exec("DROP TABLE system;");
    open();
    log_capture log;
    std::string v;
    EXPECT_FALSE(hub->read_system_nvp("stored", v));
    EXPECT_EQ(log.take().size(), 1u);
    // The result says whether the value reached the table, not whether it was kept: the read below
    // still finds "kept" in the cache. The three calls log one line apiece, as take() is called
    // after each.
    EXPECT_FALSE(hub->write_system_nvp("stored", "kept"));
    EXPECT_EQ(log.take().size(), 1u);
    ASSERT_TRUE(hub->read_system_nvp("stored", v)) << "the cache lost the value";
    EXPECT_EQ(v, "kept");
    EXPECT_EQ(log.take().size(), 1u);
}

TEST_F(SettingsStore, AWriteRefusedByALockedFileReportsFailure) {
    open();
    // The peer takes the write lock in a transaction that changes nothing, so the hub's write is
    // refused although table and row are in order.
    exec("BEGIN EXCLUSIVE;");
    log_capture log;
    EXPECT_FALSE(hub->write_system_nvp("stored", "blocked"));
    EXPECT_EQ(log.take().size(), 1u);
    exec("COMMIT;");
    EXPECT_EQ(query("SELECT value FROM system WHERE name='stored';"),
              std::vector<std::string>{"from-db"});
    // The refusal does not last: the same name can be written once the lock is gone.
    EXPECT_TRUE(hub->write_system_nvp("stored", "later"));
    EXPECT_EQ(query("SELECT value FROM system WHERE name='stored';"),
              std::vector<std::string>{"later"});
}

TEST_F(SettingsStore, TypedValues) {
    // The whole text must be a decimal integer with at most one sign. Leading zeros are fine, so
    // "007" is 7; blanks, fractions, exponents and hex are refused. 2147483648 is one above the
    // largest 32-bit int and is refused, not wrapped or clamped.
    const struct {
        const char* text;
        bool ok;
        int value;
    } ints[] = {
        {"12", true, 12},         {"+12", true, 12}, {"-12", true, -12},
        {"007", true, 7},         {"-0", true, 0},   {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"1e3", false, 0}, {"1.5", false, 0},
        {"0x10", false, 0},       {" 12", false, 0}, {"12 ", false, 0},
        {"", false, 0},           {"+-1", false, 0}, {"+", false, 0},
    };
    for (const auto& r : ints) {
        hub->write_system_nvp("n", r.text);
        // No row expects -99, so finding it afterwards shows that a failed read left the caller's
        // variable alone.
        int v = -99;
        EXPECT_EQ(hub->read_system_value<int>("n", v), r.ok) << '"' << r.text << '"';
        EXPECT_EQ(v, r.ok ? r.value : -99) << '"' << r.text << '"';
    }
    // Reals also take an exponent and infinity, but again the whole text must parse: "1e" lacks
    // the digits of its exponent. The finite values are exact in binary, so they can be compared
    // with plain equality.
    const struct {
        const char* text;
        bool ok;
        double value;
    } reals[] = {
        {"1.5", true, 1.5},        {"-2e3", true, -2000}, {"+0.25", true, 0.25}, {"1e", false, 0},
        {"-inf", true, -HUGE_VAL}, {"1.5x", false, 0},    {" 1", false, 0},      {"", false, 0}};
    for (const auto& r : reals) {
        hub->write_system_nvp("d", r.text);
        double v = -99;
        EXPECT_EQ(hub->read_system_value<double>("d", v), r.ok) << '"' << r.text << '"';
        EXPECT_EQ(v, r.ok ? r.value : -99) << '"' << r.text << '"';
    }
    int missing = 5;
    EXPECT_FALSE(hub->read_system_value<int>("absent", missing));
    EXPECT_EQ(missing, 5);

    open();
    // The first value inserts the row and the next two update it, so the query gives one row
    // holding the plain decimal text, such as "-5".
    for (const int v : {-5, 0, 42}) {
        EXPECT_TRUE(hub->write_system_value<int>("int_setting", v));
        EXPECT_EQ(query("SELECT value FROM system WHERE name='int_setting';"),
                  std::vector<std::string>{std::to_string(v)});
    }
    std::string text;
    EXPECT_TRUE(hub->write_system_value<std::string>("text_setting", "a b"));
    ASSERT_TRUE(hub->read_system_value<std::string>("text_setting", text));
    EXPECT_EQ(text, "a b");
}

} // namespace

// A value the locked file refused is not answered afterwards as if it had landed: while the file
// is held and after, the answer is what the database holds.
TEST_F(SettingsStore, AWriteRefusedByALockedFileIsNotAnsweredAsStored) {
    open();
    std::string v;
    ASSERT_TRUE(hub->read_system_nvp("stored", v));
    ASSERT_EQ(v, "from-db");
    exec("BEGIN EXCLUSIVE;");
    log_capture log;
    EXPECT_FALSE(hub->write_system_nvp("stored", "blocked"));
    // Unlike the write to a missing table, a value refused by a lock must not be answered from the
    // cache, because the row still exists and holds something else.
    ASSERT_TRUE(hub->read_system_nvp("stored", v));
    EXPECT_EQ(v, "from-db") << "while the file is held";
    exec("COMMIT;");
    ASSERT_TRUE(hub->read_system_nvp("stored", v));
    EXPECT_EQ(v, "from-db") << "once the file is free";
    // The refused write accounts for one line, as in the earlier test with a locked file; the
    // other comes from the two reads.
    EXPECT_EQ(log.take().size(), 2u);
}

// Another program's transaction that ends soon is waited for, not taken for a failure.
TEST_F(SettingsStore, AWriteWaitsForAShortLockToEnd) {
    open();
    exec("BEGIN EXCLUSIVE;");
    std::thread holder([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        exec("COMMIT;");
    });
    log_capture log;
    // This must stay an EXPECT: a fatal ASSERT would leave the test before join(), and destroying
    // a thread that can still be joined ends the program.
    EXPECT_TRUE(hub->write_system_nvp("stored", "after"));
    // The holder uses the peer connection, so it is joined before this thread queries through the
    // same one.
    holder.join();
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(query("SELECT value FROM system WHERE name='stored';"),
              std::vector<std::string>{"after"});
}
