/*
 * Tests a wrapper around SQLite on real files: opening, prepared statements, scripts, schema
 * questions, transactions, distance functions, and opening a file through a folder that a walk
 * already holds. The fixture gives each of its tests a fresh file with one table and one view. Its
 * helpers work on the same connection as the test, so their rows belong to whatever transaction is
 * open there. Failures arrive either as false or as a thrown database::error, and the tests pin
 * down which. A transaction object begins in its constructor and is undone at the end of its scope
 * unless it was committed.
 */
#include "configuration/database.hpp"
#include "foundation/folder_walk.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using QTX::veltra::database;

namespace {

// Degrees of latitude along a meridian for a distance in metres.
double degrees_for(double metres) {
    // Distance over radius is the angle in radians, and the second division turns it into degrees.
    // Half the circumference, pi times the radius, gives 180.
    return metres / QTX::veltra::kEarthRadiusMetres / QTX::math::kRadiansPerDegree;
}

class Database : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test's name keep runs that happen at the same time from sharing a
        // file.
        path_ = fs::temp_directory_path() /
                ("veltra-db-" + std::to_string(::getpid()) + "-" + info->name() + ".sqlite");
        fs::remove(path_);
        // An empty file is an empty database; open never creates one.
        std::ofstream{path_};
        ASSERT_TRUE(db_.open(path_.string()));
        std::string out;
        // The ROLLBACK clause on name makes a duplicate end the whole transaction and not just the
        // statement, which ConflictClauseEndsTheTransaction relies on. The view is there to be
        // told apart from a table.
        db_.execute_sql("CREATE TABLE location (key INTEGER PRIMARY KEY, name TEXT UNIQUE "
                        "ON CONFLICT ROLLBACK, latitude REAL, longitude REAL);"
                        "CREATE VIEW named AS SELECT name FROM location;",
                        out);
    }
    void TearDown() override {
        // The connection is closed before its file is removed.
        db_.close();
        fs::remove(path_);
    }

    int count(const std::string& table) {
        // A table name cannot be bound as a parameter, so it is joined into the text; the callers
        // pass fixed names.
        database::statement query(db_, "SELECT COUNT(*) FROM " + table + ";");
        // COUNT(*) yields exactly one row even for an empty table, so begin() can be read without
        // comparing it with end().
        return query.begin()->get<int>(0);
    }

    void insert(const std::string& name) {
        database::statement insert(db_, "INSERT INTO location (name) VALUES (?);");
        insert.bind<std::string>(1, name);
        // A failed assertion here leaves only this helper, and the calling test goes on. A
        // duplicate name does not get this far: it throws.
        ASSERT_TRUE(insert.execute_no_results());
    }

    fs::path path_;
    database db_;
};

TEST_F(Database, OpensOnlyExistingFilesAndOnlyOnce) {
    database other;
    EXPECT_FALSE(other.open((path_.parent_path() / "no-such-file.sqlite").string()));
    EXPECT_FALSE(other.is_open());
    EXPECT_FALSE(fs::exists(path_.parent_path() / "no-such-file.sqlite"));

    // A failed attempt to open something else must not cost the connection already held.
    EXPECT_FALSE(db_.open("/nonexistent/x.sqlite"));
    EXPECT_TRUE(db_.is_open());
    EXPECT_TRUE(db_.table_exists("location"));
}

TEST_F(Database, StatementsBindStepAndRead) {
    database::statement insert(db_,
                               "INSERT INTO location (name, latitude, longitude) VALUES (?,?,?);");
    // The length is given because the text has a zero byte in the middle; both binding and reading
    // must go by length, or only "a" would come back.
    insert.bind<std::string>(1, std::string("a\0b", 3));
    insert.bind<double>(2, 52.5);
    insert.bind<int>(3, 13);
    ASSERT_TRUE(insert.execute_no_results());
    // This row has an empty name and the next one has none at all; both read back as an empty
    // string. Key 9 places the second one last in the order by key.
    EXPECT_TRUE(
        database::statement(db_, "INSERT INTO location (name) VALUES ('');").execute_no_results());
    EXPECT_TRUE(
        database::statement(db_, "INSERT INTO location (key) VALUES (9);").execute_no_results());

    database::statement select(db_, "SELECT name, latitude, longitude FROM location ORDER BY key;");
    std::vector<std::string> names;
    auto it = select.begin();
    ASSERT_NE(it, select.end());
    EXPECT_DOUBLE_EQ(it->get<double>(1), 52.5);
    EXPECT_EQ(it->get<int>(2), 13);
    // The loop goes on with the iterator used above, so the first row, already read there, is also
    // the first name collected.
    for (; it != select.end(); ++it) {
        names.push_back((*it).get<std::string>(0));
    }
    EXPECT_EQ(names, (std::vector<std::string>{std::string("a\0b", 3), "", ""}));

    database::statement none(db_, "SELECT name FROM location WHERE key = ?;");
    none.bind<int>(1, 12345);
    EXPECT_EQ(none.begin(), none.end());
    database::statement empty(db_, "SELECT name FROM location WHERE key = 12345;");
    // The first call runs the statement to its end without a row and finalizes it, so the second
    // has nothing left to run and gives false.
    EXPECT_TRUE(empty.execute_no_results());
    EXPECT_FALSE(empty.execute_no_results());
    database::statement some(db_, "SELECT name FROM location;");
    // A statement that yields a row also gives false, so the result tells whether there were no
    // rows, not just whether it ran.
    EXPECT_FALSE(some.execute_no_results());
}

TEST_F(Database, FailuresThrowWithTheirMessage) {
    database closed;
    try {
        // The constructor itself throws, before anything is bound or stepped; FAIL() after it
        // catches the case that no exception comes.
        database::statement s(closed, "SELECT 1;");
        FAIL() << "no error";
    } catch (const database::error& e) {
        EXPECT_STREQ(e.what(), "database is not open");
    }
    try {
        database::statement s(db_, "SELEC 1;");
        FAIL() << "no error";
    } catch (const database::error& e) {
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
    }
    database::statement s(db_, "SELECT ?;");
    // The statement has one parameter and parameters count from 1, so index 2 is out of range.
    EXPECT_THROW(s.bind<int>(2, 1), database::error);
    // A statement finalized by execute_no_results takes no more parameters.
    database::statement done(db_, "INSERT INTO location (name) VALUES (?);");
    done.bind<std::string>(1, "first");
    ASSERT_TRUE(done.execute_no_results());
    try {
        done.bind<std::string>(1, "x");
        FAIL() << "no error";
    } catch (const database::error& e) {
        // The statement handle is gone by now, so the message is SQLite's general text for misuse
        // and not one from the connection.
        EXPECT_STREQ(e.what(), sqlite3_errstr(SQLITE_MISUSE));
    }

    insert("dup");
    // Preparing this succeeds, because the duplicate is only noticed when the statement runs.
    database::statement again(db_, "INSERT INTO location (name) VALUES ('dup');");
    EXPECT_THROW(again.execute_no_results(), database::error);
}

TEST_F(Database, ExecuteSqlAppendsRowsAsText) {
    std::string out = "kept:";
    ASSERT_TRUE(db_.execute_sql("SELECT 1, NULL, 'x'; SELECT 'd', 'e', 'f';", out));
    // Rows of both statements are added behind the existing text, with "|" between columns, a line
    // break after each row and nothing in place of NULL.
    EXPECT_EQ(out, "kept:1||x\nd|e|f\n");

    out = "cleared";
    try {
        db_.execute_sql("SELEC 1;", out);
        FAIL() << "no error";
    } catch (const database::error& e) {
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos);
    }
    // An SQL error empties the output, while a call on a closed database, as below, leaves it
    // untouched and gives false instead of throwing.
    EXPECT_EQ(out, "");

    database closed;
    out = "untouched";
    EXPECT_FALSE(closed.execute_sql("SELECT 1;", out));
    EXPECT_EQ(out, "untouched");
}

// SQLite leaves the error text out only when it cannot allocate it; that failure still throws.
TEST_F(Database, ExecuteSqlFailureWithoutAnErrorTextThrows) {
    std::string out = "cleared";
    // One byte is too little for any allocation, so even the error text cannot be made. The limit
    // holds for the whole process, so the former value is kept to be put back.
    const sqlite3_int64 previous = sqlite3_hard_heap_limit64(1);
    bool thrown = false;
    try {
        db_.execute_sql("SELECT 1;", out);
    } catch (const database::error&) {
        // Only noted here, so that the limit is lifted before any assertion runs and before SQLite
        // is used again; under the limit the later SELECT would fail too.
        thrown = true;
    }
    sqlite3_hard_heap_limit64(previous);
    EXPECT_TRUE(thrown);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(db_.execute_sql("SELECT 2;", out));
    EXPECT_EQ(out, "2\n");
}

TEST_F(Database, TablesAndColumns) {
    EXPECT_TRUE(db_.table_exists("location"));
    // This is the view from the fixture, and a view does not count as a table.
    EXPECT_FALSE(db_.table_exists("named"));
    EXPECT_FALSE(db_.table_exists("missing"));

    EXPECT_TRUE(db_.column_exists("location", "latitude"));
    // Column names are compared without regard to case, as SQL does.
    EXPECT_TRUE(db_.column_exists("location", "Latitude"));
    EXPECT_FALSE(db_.column_exists("location", "elevation"));
    EXPECT_FALSE(db_.column_exists("missing", "latitude"));
    // Names are data, never SQL: a name that smuggles a statement finds nothing and runs nothing.
    EXPECT_FALSE(db_.column_exists("location", "key) FROM location; DROP TABLE location; --"));
    EXPECT_FALSE(db_.column_exists("location; DROP TABLE location; --", "key"));
    EXPECT_TRUE(db_.table_exists("location"));

    database closed;
    EXPECT_FALSE(closed.table_exists("location"));
    EXPECT_FALSE(closed.column_exists("location", "key"));
}

TEST_F(Database, TransactionLandsOnlyThroughCommit) {
    {
        database::transaction t(db_);
        insert("a");
        insert("b");
        t.commit();
    }
    EXPECT_EQ(count("location"), 2);
    // A scope that ends without a commit, however it ends, leaves nothing behind.
    {
        database::transaction t(db_);
        // The block ends without a commit, so the destructor rolls this row back and the count
        // stays at 2.
        insert("forgotten");
    }
    EXPECT_EQ(count("location"), 2);
}

TEST_F(Database, TransactionLeftByAnExceptionRollsBack) {
    insert("before");
    try {
        database::transaction t(db_);
        insert("half");
        // Leaving the block destroys t before the handler is entered, so the rollback is done by
        // the time the rows are counted.
        throw std::runtime_error("work failed halfway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(count("location"), 1);
    // The file is free again: a later transaction begins and commits.
    {
        database::transaction t(db_);
        insert("after");
        t.commit();
    }
    EXPECT_EQ(count("location"), 2);
}

// A commit SQLite refuses reaches the caller, and the work is undone instead of lingering in an
// open transaction that would swallow later work.
TEST_F(Database, RefusedCommitThrowsAndIsUndone) {
    std::string out;
    db_.execute_sql("PRAGMA foreign_keys = ON; CREATE TABLE child (parent INTEGER REFERENCES "
                    "location(key) DEFERRABLE INITIALLY DEFERRED);",
                    out);
    try {
        database::transaction t(db_);
        ASSERT_TRUE(
            database::statement(db_, "INSERT INTO child VALUES (42);").execute_no_results());
        t.commit();
        FAIL() << "the commit was not refused";
    } catch (const database::error& e) {
        EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count("child"), 0);
    // SQLite does not nest transactions, so this could not begin if the refused one were still
    // open.
    database::transaction later(db_);
    insert("later");
    later.commit();
    EXPECT_EQ(count("location"), 1);
}

// A ROLLBACK conflict clause ends the transaction inside SQLite: a later commit is refused
// (nothing it covered is stored) and the scope's end stays quiet.
TEST_F(Database, ConflictClauseEndsTheTransaction) {
    // Stored outside any transaction, so this row survives the rollback below; it is the 1 counted
    // at the end, while "new" is lost.
    insert("dup");
    database::transaction t(db_);
    insert("new");
    try {
        database::statement(db_, "INSERT INTO location (name) VALUES ('dup');")
            .execute_no_results();
        FAIL() << "no conflict";
    } catch (const database::error& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
    }
    // SQLite has already rolled back, so nothing is left to commit. Passing over that would let
    // the caller believe "new" was stored.
    EXPECT_THROW(t.commit(), database::error);
    EXPECT_EQ(count("location"), 1);
}

TEST_F(Database, CommitOnlyOnce) {
    database::transaction t(db_);
    insert("a");
    t.commit();
    // A second commit must not end a transaction someone else began on the connection.
    database::transaction next(db_);
    insert("b");
    try {
        t.commit();
        FAIL() << "committed twice";
    } catch (const database::error& e) {
        EXPECT_STREQ(e.what(), "transaction already committed");
    }
    next.commit();
    EXPECT_EQ(count("location"), 2);
}

TEST_F(Database, TransactionErrors) {
    database closed;
    try {
        database::transaction t(closed);
        FAIL() << "no error";
    } catch (const database::error& e) {
        EXPECT_STREQ(e.what(), "failed to begin transaction");
    }

    database other;
    ASSERT_TRUE(other.open(path_.string()));
    // The lock is taken when the transaction begins, not at its first write. That is why the
    // second connection already fails in the constructor below.
    database::transaction holder(other);
    try {
        database::transaction t(db_);
        FAIL() << "no error";
    } catch (const database::error& e) {
        EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
}

TEST(LocationDistance, KnownValues) {
    const double half_circumference = std::numbers::pi * QTX::veltra::kEarthRadiusMetres;
    const struct {
        // Latitude and longitude of the first point, then of the second, in degrees.
        double coordinates[4];
        double metres;
    } cases[] = {
        {{0, 0, 0, 0}, 0},
        {{0, 0, 0, 180}, half_circumference},
        {{90, 0, -90, 0}, half_circumference},
        {{0, 0, 0, 90}, half_circumference / 2},
        {{91, 0, 0, 0}, 0},
        {{0, 0, -90.5, 0}, 0},
        {{0, 181, 0, 0}, 0},
        {{0, 0, 0, -180.5}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(QTX::veltra::location_scalar_distance<double>(c.coordinates), c.metres, 1e-6)
            << c.coordinates[0] << " " << c.coordinates[1] << " " << c.coordinates[2] << " "
            << c.coordinates[3];
    }
    // Pins the earth radius to a number, since the expected lengths above are derived from the
    // same constant and would move along with it.
    EXPECT_DOUBLE_EQ(half_circumference, 20037392.10386106);
}

TEST_F(Database, DistanceFunctionsInSql) {
    database closed;
    EXPECT_FALSE(closed.create_location_functions());
    // SQLite keeps such functions per connection, so they have to be registered on the one that
    // uses them.
    ASSERT_TRUE(db_.create_location_functions());

    std::string out;
    db_.execute_sql("SELECT distance(0, 0, 0, 180), distance(91, 0, 0, 0), distance(0,0,0,0);",
                    out);
    EXPECT_EQ(out, "20037392.1038611|0.0|0.0\n");

    database::statement near(db_, "SELECT LOCATION_EQUIVALENT(0, 0, ?, 0), "
                                  "location_equivalent(0, 0, ?, 0), distance(0, 0, ?, 0);");
    // The two values lie 1 cm on either side of 1000 m, the distance up to which places count as
    // equivalent. The differing case of the two calls shows that function names ignore it.
    near.bind<double>(1, degrees_for(999.99));
    near.bind<double>(2, degrees_for(1000.01));
    near.bind<double>(3, degrees_for(999));
    const auto row = near.begin();
    EXPECT_EQ(row->get<int>(0), 1);
    EXPECT_EQ(row->get<int>(1), 0);
    EXPECT_NEAR(row->get<double>(2), 999, 1e-3);

    // The functions take four numbers; a call with three is refused as an SQL error.
    EXPECT_THROW(db_.execute_sql("SELECT distance(1, 2, 3);", out), database::error);
}

} // namespace

namespace {

// Reads in binary, so that two states of a file can be compared byte by byte. A file that cannot
// be opened gives an empty string.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A database found by a walk is opened by SQLite through the folder the walk holds, never by its
// path again: moved away with a link to another database put in the folder's place, it is the
// walked file that opens, and its journal is kept beside it there; a link put at the file's own
// name is refused by SQLite itself (it never follows one), and another file put there is refused
// as not the one found. What the links lead to is never opened or changed.
TEST(HeldDatabase, OpensTheWalkedFileInTheHeldFolderOnly) {
    const fs::path base =
        fs::temp_directory_path() / ("veltra-held-db-" + std::to_string(::getpid()));
    const fs::path elsewhere = base / "elsewhere";
    // What is changed on disk between the walk that finds the file and the opening of it.
    enum class swap { none, folder, link_at_name, other_file_at_name };
    const struct {
        const char* what;
        swap how;
        // Empty: it opens; else the cause it is refused with.
        const char* refused;
    } cases[] = {
        {"nothing swapped", swap::none, ""},
        {"the folder moved and a link put in its place", swap::folder, ""},
        {"a link put at the file's name", swap::link_at_name, "unable to open database file"},
        {"another file put at the file's name", swap::other_file_at_name,
         "the file was replaced while it was opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base);
        fs::create_directories(base / "docs");
        fs::create_directories(elsewhere);
        // Both databases get the same table, so the later insert would work in either; only the
        // place where the row turns up tells which one was opened.
        for (const fs::path& file : {base / "docs" / "user.db", elsewhere / "user.db"}) {
            database made;
            std::ofstream{file};
            ASSERT_TRUE(made.open(file.string()));
            std::string out;
            made.execute_sql("CREATE TABLE t (v TEXT);", out);
        }
        std::string refusal;
        const auto start = QTX::veltra::open_start_folder(base.string(), refusal);
        QTX::veltra::walk_options options;
        const std::string shown = base.string();
        options.shown = shown;
        // From here on the result stands for the folder and the file found now; the changes below
        // come after it on purpose.
        const auto held = QTX::veltra::walk_below(start, "docs/user.db", options, refusal);
        ASSERT_TRUE(held) << refusal;
        fs::path walked = base / "docs";
        if (c.how == swap::folder) {
            // The found file moves along with its folder, so its row and its journal are expected
            // under the new name.
            fs::rename(base / "docs", base / "docs.moved");
            fs::create_directory_symlink(elsewhere, base / "docs");
            walked = base / "docs.moved";
        } else if (c.how == swap::link_at_name) {
            fs::rename(base / "docs" / "user.db", base / "docs" / "user.db.moved");
            fs::create_symlink(elsewhere / "user.db", base / "docs" / "user.db");
        } else if (c.how == swap::other_file_at_name) {
            fs::rename(base / "docs" / "user.db", base / "docs" / "user.db.moved");
            // The copy is a working database with the same table, so the refusal cannot come from
            // its content, only from its being another file than the one found.
            fs::copy_file(elsewhere / "user.db", base / "docs" / "user.db");
        }
        const std::string before = read_bytes(elsewhere / "user.db");
        database db;
        // In the folder case the path given here leads through the link to the other database, so
        // following it would open the wrong file.
        const bool opened = db.open(*held, (base / "docs" / "user.db").string());
        EXPECT_EQ(opened, std::string(c.refused).empty()) << db.error_message();
        if (opened) {
            std::string out;
            // A journal kept after the commit shows where SQLite keeps it.
            db.execute_sql("PRAGMA journal_mode=PERSIST; INSERT INTO t VALUES ('walked');", out);
            // Closed before the bytes are read, so the check looks at what is in the file itself.
            db.close();
            EXPECT_NE(read_bytes(walked / "user.db").find("walked"), std::string::npos);
            EXPECT_TRUE(fs::exists(walked / "user.db-journal"));
        } else {
            EXPECT_EQ(db.error_message(), c.refused);
        }
        // Checked whether the file opened or was refused: the other database keeps every byte, and
        // no journal appears beside it.
        EXPECT_EQ(read_bytes(elsewhere / "user.db"), before);
        EXPECT_FALSE(fs::exists(elsewhere / "user.db-journal"));
    }
    fs::remove_all(base);
}

} // namespace
