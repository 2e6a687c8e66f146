#pragma once

#include "configuration/configuration_io.hpp"
#include "configuration/database.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"

#include <mutex>
#include <string>

namespace QTX::veltra::detail {

// Logs a failure of the user database with the file it concerns, so a full disk or a damaged
// file can be found from the line alone.
inline void log_database_failure(const std::string& path, const std::string& cause) {
    log::log_line(log::log_entry::error, "user database ", basic_quote(path), " failed, ", cause);
}

// Runs work(db) under the database lock when a database is open and returns its result. A
// database error gives false; it is logged once the lock is released, so no log sink runs under
// the lock, with the file's name. A transaction the work opened and did not commit has rolled
// back by then.
template <typename Work> bool with_database(std::mutex& mutex, database& db, Work&& work) {
    std::string failure;
    std::string path;
    {
        std::lock_guard lock(mutex);
        if (!db.is_open()) {
            return false;
        }
        try {
            return work(db);
        } catch (const database::error& e) {
            failure = e.what();
            path = db.path();
        }
    }
    log_database_failure(path, failure);
    return false;
}

} // namespace QTX::veltra::detail
