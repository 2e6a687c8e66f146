#include "configuration/database.hpp"

#include "configuration/held_folder_vfs.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/regular_file.hpp"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace QTX::veltra {

namespace {

constexpr int kLocationArguments = 4;
constexpr double kEquivalentMetres = 1000.0;

constexpr const char* kNotOpen = "database is not open";
constexpr const char* kBeginFailed = "failed to begin transaction";
constexpr const char* kCommitFailed = "failed to commit transaction";
constexpr const char* kCommittedTwice = "transaction already committed";
constexpr const char* kBegin = "BEGIN EXCLUSIVE TRANSACTION;";
constexpr const char* kEnd = "END TRANSACTION;";
constexpr const char* kRollback = "ROLLBACK TRANSACTION;";
constexpr const char* kTableExists = "SELECT name FROM sqlite_master WHERE type=? AND name=?;";
// The names are bound, never pasted into the text: callers may one day pass outside input.
constexpr const char* kColumnExists =
    "SELECT 1 FROM pragma_table_info(?) WHERE name=? COLLATE NOCASE;";

// Null when the function was not called with four arguments.
bool location_distance(sqlite3_context* context, int count, sqlite3_value** values,
                       double& distance) {
    if (count != kLocationArguments) {
        sqlite3_result_null(context);
        return false;
    }
    double coordinates[kLocationArguments];
    for (int i = 0; i < kLocationArguments; ++i) {
        coordinates[i] = sqlite3_value_double(values[i]);
    }
    distance = location_scalar_distance<double>(coordinates);
    return true;
}

// Why a file SQLite keeps beside the database stands in its way; empty when each is a regular
// file or absent. SQLite opens them as it needs them and waits while it does: a FIFO there would
// hold the first statement, and whoever waits for it, for ever. A database reached through a
// link has them beside the file it links to, where SQLite looks.
std::string side_file_line(const std::filesystem::path& side, const std::string& kind) {
    return "the file \"" + side.string() + "\" beside it is " + kind + ", not a regular file";
}

std::string side_file_refusal(const std::string& path) {
    std::error_code ignored;
    const std::filesystem::path linked = std::filesystem::canonical(path, ignored);
    for (const std::string& base : {path, linked.string()}) {
        for (const char* suffix : kDatabaseSideFiles) {
            const std::filesystem::path side = base + suffix;
            if (const std::string kind = irregular_kind(side); !base.empty() && !kind.empty()) {
                const std::filesystem::path whole = std::filesystem::absolute(side, ignored);
                return side_file_line(whole.empty() ? side : whole, kind);
            }
        }
    }
    return {};
}

// The same for a database opened by `through`, a name through its held folder; lines name the
// folder by where it lies now (or, when that cannot be told, by where it was found).
std::string side_file_refusal(const std::string& through, const std::string& shown) {
    for (const char* suffix : kDatabaseSideFiles) {
        if (const std::string kind = irregular_kind(through + suffix); !kind.empty()) {
            const std::filesystem::path name = std::filesystem::path(through);
            std::error_code error;
            const std::filesystem::path folder =
                std::filesystem::read_symlink(name.parent_path(), error);
            const std::filesystem::path place =
                error ? std::filesystem::path(shown).parent_path() : folder;
            return side_file_line(place / (name.filename().string() + suffix), kind);
        }
    }
    return {};
}

} // namespace

bool holds_database(int fd) {
    // The header string SQLite writes at the start of every database file, its NUL included.
    static constexpr char kHeader[] = "SQLite format 3";
    char head[sizeof kHeader] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    return got == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kHeader, sizeof head) == 0;
}

bool beside_database(const open_descriptor& folder, const std::string& name) {
    for (const std::string_view side : kDatabaseSideFiles) {
        if (name.size() <= side.size() || !name.ends_with(side)) {
            continue;
        }
        const std::string base = name.substr(0, name.size() - side.size());
        // Only a regular file holds a database: what is known to be none is not opened at all,
        // and the open never waits on a FIFO put there in between.
        struct stat facts {};
        if (::fstatat(folder.get(), base.c_str(), &facts, 0) != 0 || !S_ISREG(facts.st_mode)) {
            continue;
        }
        const open_descriptor file(
            ::openat(folder.get(), base.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (file.is_open() && ::fstat(file.get(), &facts) == 0 && S_ISREG(facts.st_mode) &&
            holds_database(file.get())) {
            return true;
        }
    }
    return false;
}

void sqlite3_distance(sqlite3_context* context, int count, sqlite3_value** values) {
    double distance = 0;
    if (location_distance(context, count, values, distance)) {
        sqlite3_result_double(context, distance);
    }
}

void sqlite3_location_equivalent(sqlite3_context* context, int count, sqlite3_value** values) {
    double distance = 0;
    if (location_distance(context, count, values, distance)) {
        sqlite3_result_int(context, distance < kEquivalentMetres ? 1 : 0);
    }
}

int sqlite3_string_callback(void* out, int count, char** texts, char** /*names*/) {
    if (out == nullptr) {
        return 1;
    }
    if (texts == nullptr) {
        return 0;
    }
    auto& text = *static_cast<std::string*>(out);
    for (int i = 0; i < count; ++i) {
        if (texts[i] != nullptr) {
            text += texts[i];
        }
        text += i + 1 < count ? '|' : '\n';
    }
    return 0;
}

database::~database() {
    close();
}

database::database(database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), folder_(std::move(other.folder_)),
      path_(std::move(other.path_)), open_failure_(std::move(other.open_failure_)),
      side_file_refused_(other.side_file_refused_) {}

database& database::operator=(database&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        folder_ = std::move(other.folder_);
        path_ = std::move(other.path_);
        open_failure_ = std::move(other.open_failure_);
        side_file_refused_ = other.side_file_refused_;
    }
    return *this;
}

bool database::open(const std::string& path) {
    if (handle_ != nullptr) {
        return false;
    }
    path_ = path;
    open_failure_ = side_file_refusal(path);
    return connect(path, nullptr, nullptr);
}

bool database::connect(const std::string& name, const char* layer, const held_name* walked) {
    side_file_refused_ = !open_failure_.empty();
    if (side_file_refused_) {
        folder_ = open_descriptor();
        return false;
    }
    const int rc = sqlite3_open_v2(name.c_str(), &handle_, SQLITE_OPEN_READWRITE, layer);
    if (rc == SQLITE_OK && walked != nullptr && !opened_as_walked(*walked)) {
        open_failure_ = "the file was replaced while it was opened";
        close();
        return false;
    }
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(handle_, busy_timeout_ms);
        return true;
    }
    // Without memory for a connection SQLite gives none to ask.
    open_failure_ = handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
    close();
    return false;
}

bool database::open(const held_name& name, const std::string& shown) {
    if (handle_ != nullptr) {
        return false;
    }
    path_ = shown;
    held_name kept;
    kept.folder = name.folder.duplicate();
    kept.leaf = name.leaf;
    const std::string through =
        kept.folder.is_open() && !kept.leaf.empty() ? name_through(kept) : std::string();
    const char* layer = held_folder_vfs();
    if (through.empty() || layer == nullptr) {
        // Without the system's descriptor names (/proc) the file could only be opened by its
        // path, which someone may have swapped since it was judged.
        open_failure_ = "it cannot be opened through the folder it was found in";
        side_file_refused_ = false;
        return false;
    }
    folder_ = std::move(kept.folder);
    open_failure_ = side_file_refusal(through, shown);
    return connect(through, layer, &name);
}

// SQLite opened the name in the held folder without following a link: what stands there now is
// the file the walk judged, and the file SQLite holds is what stands there now (same folder, so
// the same device; SQLite compares the inode).
bool database::opened_as_walked(const held_name& name) {
    struct stat now {};
    if (!name.facts ||
        ::fstatat(folder_.get(), name.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != name.facts->st_dev || now.st_ino != name.facts->st_ino) {
        return false;
    }
    int moved = 1;
    return sqlite3_file_control(handle_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved == 0;
}

void database::close() {
    if (handle_ != nullptr && sqlite3_close_v2(handle_) == SQLITE_OK) {
        handle_ = nullptr;
    }
    if (handle_ == nullptr) {
        folder_ = open_descriptor();
    }
}

bool database::create_location_functions() {
    if (handle_ != nullptr) {
        sqlite3_create_function(handle_, "distance", kLocationArguments, SQLITE_UTF8, nullptr,
                                &sqlite3_distance, nullptr, nullptr);
        sqlite3_create_function(handle_, "location_equivalent", kLocationArguments, SQLITE_UTF8,
                                nullptr, &sqlite3_location_equivalent, nullptr, nullptr);
    }
    return is_open();
}

std::string database::error_message() const {
    if (handle_ == nullptr) {
        return open_failure_.empty() ? kNotOpen : open_failure_;
    }
    return sqlite3_errmsg(handle_);
}

bool database::error::busy() const {
    const int primary = code_ & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool database::execute_sql(const std::string& sql, std::string& out) {
    if (handle_ == nullptr) {
        return false;
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(handle_, sql.c_str(), &sqlite3_string_callback, &out, &message);
    if (rc == SQLITE_OK) {
        return true;
    }
    out.clear();
    // A failure without a message is still a failure: SQLite's text for the code stands in.
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw error(text, rc);
}

bool database::table_exists(const std::string& name) {
    try {
        statement query(*this, kTableExists);
        query.bind<std::string>(1, "table");
        query.bind<std::string>(2, name);
        return query.begin() != query.end();
    } catch (const error&) {
        return false;
    }
}

bool database::column_exists(const std::string& table, const std::string& column) {
    try {
        statement query(*this, kColumnExists);
        query.bind<std::string>(1, table);
        query.bind<std::string>(2, column);
        return query.begin() != query.end();
    } catch (const error&) {
        return false;
    }
}

database::statement::statement(database& db, const std::string& sql) {
    if (!db.is_open()) {
        throw error(kNotOpen);
    }
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db.handle_, sql.data(), static_cast<int>(sql.size()), &handle_, &tail) !=
        SQLITE_OK) {
        throw error(db.error_message(), sqlite3_errcode(db.handle_));
    }
}

database::statement::~statement() {
    close();
}

void database::statement::close() {
    if (handle_ != nullptr && sqlite3_finalize(handle_) == SQLITE_OK) {
        handle_ = nullptr;
    }
}

std::string database::statement::error_message() const {
    return sqlite3_errmsg(sqlite3_db_handle(handle_));
}

namespace {

void check_bind(sqlite3_stmt* handle, int rc) {
    if (rc == SQLITE_OK) {
        return;
    }
    // A finalized statement has no connection to ask, which would answer "out of memory".
    sqlite3* connection = sqlite3_db_handle(handle);
    throw database::error(connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(rc),
                          rc);
}

} // namespace

template <> void database::statement::bind<int>(int index, const int& value) {
    check_bind(handle_, sqlite3_bind_int(handle_, index, value));
}

template <> void database::statement::bind<double>(int index, const double& value) {
    check_bind(handle_, sqlite3_bind_double(handle_, index, value));
}

template <> void database::statement::bind<std::string>(int index, const std::string& value) {
    check_bind(handle_, sqlite3_bind_text(handle_, index, value.data(),
                                          static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

database::statement::iterator database::statement::begin() {
    return iterator(handle_, 0);
}

bool database::statement::execute_no_results() {
    if (handle_ == nullptr) {
        return false;
    }
    if (begin() != end()) {
        return false;
    }
    close();
    return true;
}

database::statement::iterator::iterator(sqlite3_stmt* handle, int status)
    : row_(handle), status_(status) {
    step();
}

database::statement::iterator& database::statement::iterator::operator++() {
    step();
    return *this;
}

void database::statement::iterator::step() {
    if (row_.handle_ == nullptr || status_ == SQLITE_DONE) {
        status_ = SQLITE_DONE;
        return;
    }
    status_ = sqlite3_step(row_.handle_);
    if (status_ == SQLITE_ROW) {
        return;
    }
    if (status_ == SQLITE_DONE) {
        row_.handle_ = nullptr;
        return;
    }
    throw error(sqlite3_errmsg(sqlite3_db_handle(row_.handle_)), status_);
}

template <> int database::statement::row::get<int>(int column) const {
    return sqlite3_column_int(handle_, column);
}

template <> double database::statement::row::get<double>(int column) const {
    return sqlite3_column_double(handle_, column);
}

template <> std::string database::statement::row::get<std::string>(int column) const {
    const int size = sqlite3_column_bytes(handle_, column);
    if (size <= 0) {
        return {};
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
    return text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

database::transaction::transaction(database& db) : db_(db) {
    std::string scratch;
    if (!db_.execute_sql(kBegin, scratch)) {
        throw error(kBeginFailed);
    }
}

void database::transaction::commit() {
    if (committed_) {
        throw error(kCommittedTwice);
    }
    std::string scratch;
    if (!db_.execute_sql(kEnd, scratch)) {
        throw error(kCommitFailed);
    }
    committed_ = true;
}

database::transaction::~transaction() {
    // SQLite may have ended the transaction itself (a ROLLBACK conflict clause): then there is
    // nothing left to undo, and a ROLLBACK would only fail.
    if (committed_ || db_.handle_ == nullptr || sqlite3_get_autocommit(db_.handle_) != 0) {
        return;
    }
    std::string scratch;
    try {
        db_.execute_sql(kRollback, scratch);
    } catch (const error&) {
        // A destructor reports nothing; the connection stays usable either way.
    }
}

} // namespace QTX::veltra
