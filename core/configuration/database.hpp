#pragma once

#include "foundation/math_angle_unit.hpp"
#include "foundation/open_descriptor.hpp"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace QTX::veltra {

struct held_name;

// The suffixes of the files SQLite keeps beside a database file: the rollback journal, the
// write-ahead log and its index.
inline constexpr const char* kDatabaseSideFiles[] = {"-journal", "-wal", "-shm"};

// Whether the file open for reading at fd begins as every SQLite database does. A file that holds
// one is never emptied to take something else (a log), even before it is opened.
bool holds_database(int fd);
// Whether the entry `name` of a held folder is named as one of the files SQLite keeps beside a
// database that stands in the same folder (links at it followed): emptied, a rollback journal
// left by a crash could no longer restore the database, and one made anew would be taken for
// such a journal and deleted.
bool beside_database(const open_descriptor& folder, const std::string& name);

// The sphere on which stored locations are compared.
inline constexpr double kEarthRadiusMetres = 6378100.0;

// Great-circle distance in metres by the spherical law of cosines between two points given as
// {latitude 1, longitude 1, latitude 2, longitude 2} in degrees; 0 for coordinates out of range.
template <typename T> T location_scalar_distance(const T* coordinates) {
    const T lat1 = coordinates[0];
    const T lon1 = coordinates[1];
    const T lat2 = coordinates[2];
    const T lon2 = coordinates[3];
    if (std::abs(lat1) > T(90) || std::abs(lat2) > T(90) || std::abs(lon1) > T(180) ||
        std::abs(lon2) > T(180)) {
        return T(0);
    }
    const T phi1 = lat1 * T(math::kRadiansPerDegree);
    const T phi2 = lat2 * T(math::kRadiansPerDegree);
    const T cosine =
        std::sin(phi1) * std::sin(phi2) +
        std::cos(phi1) * std::cos(phi2) * std::cos((lon1 - lon2) * T(math::kRadiansPerDegree));
    // Rounding can carry the cosine just past ±1, where acos has no value.
    if (cosine >= T(1)) {
        return T(0);
    }
    if (cosine <= T(-1)) {
        return std::numbers::pi_v<T> * T(kEarthRadiusMetres);
    }
    return std::acos(cosine) * T(kEarthRadiusMetres);
}

// One SQLite connection. Every SQLite failure inside statements, SQL texts and transactions
// reaches the caller as database::error carrying SQLite's message.
class database {
public:
    class error : public std::runtime_error {
    public:
        explicit error(const std::string& message, int code = 0)
            : std::runtime_error(message), code_(code) {}
        // SQLite's result code, 0 for a failure of this wrapper's own.
        int code() const { return code_; }
        // Another connection held the file past the wait: nothing is wrong with the file, and
        // the same work may succeed later.
        bool busy() const;

    private:
        int code_;
    };
    class statement;
    class transaction;

    database() = default;
    ~database();
    database(const database&) = delete;
    database& operator=(const database&) = delete;
    // A connection checked aside takes the place of another only once it is found usable.
    database(database&& other) noexcept;
    database& operator=(database&& other) noexcept;

    // Opens an existing file for reading and writing; never creates one. False when a
    // connection is already held; false too when SQLite refuses, error_message() then says why.
    // A file another connection holds locked is waited for up to busy_timeout_ms before a
    // statement gives up with "database is locked". Refused, without SQLite ever looking, when
    // one of the files SQLite keeps beside it (its journal, write-ahead log or index) stands
    // there but is no regular file (a FIFO, a folder): side_file_refused() then holds.
    bool open(const std::string& path);
    // The same for a held name (foundation/folder_walk.hpp), known in lines as `shown`: SQLite
    // opens it through its held folder (held_folder_vfs), which this connection keeps open, so
    // that the database, its journal and its write-ahead log are the held folder's whatever is
    // swapped on the way to it; the file opened must be the very file the walk found, else the
    // open is refused ("the file was replaced while it was opened"), as is a link at its name.
    bool open(const held_name& name, const std::string& shown);
    // Whether the last open was refused for a file beside the database, not for the file itself.
    bool side_file_refused() const { return side_file_refused_; }
    void close();
    bool is_open() const { return handle_ != nullptr; }
    // The file of the last open, failed or not, so that every failure can name it.
    const std::string& path() const { return path_; }
    // Registers the SQL functions "distance" and "location_equivalent" (4 arguments each).
    bool create_location_functions();
    // SQLite's text for the last failure; without a connection, why the last open failed.
    std::string error_message() const;

    // Long enough for another program's short transaction (a backup, a shell's edit), short
    // enough that a start that finds the file held for good says so soon.
    static constexpr int busy_timeout_ms = 5000;

    // Runs every statement of the text, appending result rows to out as "a|b|c\n".
    bool execute_sql(const std::string& sql, std::string& out);
    bool table_exists(const std::string& name);
    bool column_exists(const std::string& table, const std::string& column);

private:
    // Opens the name (through the file layer named, null: SQLite's own) unless open_failure_
    // already says why a file beside it stands in the way; a connection to a held name must be
    // to the file walked.
    bool connect(const std::string& name, const char* layer, const held_name* walked);
    bool opened_as_walked(const held_name& name);

    sqlite3* handle_ = nullptr;
    // The folder a held name was opened through; SQLite names its side files through it.
    open_descriptor folder_;
    std::string path_;
    std::string open_failure_;
    bool side_file_refused_ = false;
};

// A prepared statement; the database it was prepared on must outlive it.
class database::statement {
public:
    class iterator;

    // Reads the columns of the row on which the statement stands.
    class row {
    public:
        explicit row(sqlite3_stmt* handle = nullptr) : handle_(handle) {}
        template <typename T> T get(int column) const = delete;

    private:
        friend class iterator;
        sqlite3_stmt* handle_;
    };

    // Steps through the rows; equal to end() once the statement is done.
    class iterator {
    public:
        iterator() = default;
        iterator(sqlite3_stmt* handle, int status);
        iterator& operator++();
        bool operator==(const iterator& other) const { return status_ == other.status_; }
        const row& operator*() const { return row_; }
        const row* operator->() const { return &row_; }

    private:
        void step();

        row row_;
        int status_ = kDone;
    };

    statement(database& db, const std::string& sql);
    ~statement();
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    // Parameter indices start at 1; a text is copied by SQLite.
    template <typename T> void bind(int index, const T& value) = delete;
    // Executes the statement up to its first row.
    iterator begin();
    iterator end() { return iterator(); }
    // For INSERT, UPDATE and DELETE: true when no row came back, the statement then finalized.
    bool execute_no_results();
    void close();
    std::string error_message() const;

private:
    static constexpr int kDone = 101;

    sqlite3_stmt* handle_ = nullptr;
};

template <> int database::statement::row::get<int>(int column) const;
template <> double database::statement::row::get<double>(int column) const;
template <> std::string database::statement::row::get<std::string>(int column) const;
template <> void database::statement::bind<int>(int index, const int& value);
template <> void database::statement::bind<double>(int index, const double& value);
template <> void database::statement::bind<std::string>(int index, const std::string& value);

// An exclusive transaction for one scope. Its work lands only through commit(); a scope left
// without a commit (by an exception, an early return or a refused commit) rolls back, so a
// half-done change never lands.
class database::transaction {
public:
    explicit transaction(database& db);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    // Makes the work of the transaction permanent. Throws database::error with SQLite's message
    // when SQLite refuses (a deferred constraint, a busy file, a transaction a conflict clause
    // already ended), and when the transaction was committed before; the work is then undone
    // when the scope ends.
    void commit();

private:
    database& db_;
    bool committed_ = false;
};

// SQLite scalar functions over (latitude 1, longitude 1, latitude 2, longitude 2) in degrees:
// the distance in metres, and 1 when that is under a kilometre. NULL unless given 4 arguments.
void sqlite3_distance(sqlite3_context* context, int count, sqlite3_value** values);
void sqlite3_location_equivalent(sqlite3_context* context, int count, sqlite3_value** values);
// The row callback of execute_sql; out is a std::string.
int sqlite3_string_callback(void* out, int count, char** texts, char** names);

} // namespace QTX::veltra
