#pragma once

#include "configuration/configuration_io.hpp"
#include "configuration/database.hpp"
#include "foundation/log_line.hpp"

#include <mutex>
#include <string>

namespace QTX::veltra::detail {

// Runs work(db) under the database lock when a database is open and returns its result. A
// database error gives false; it is logged once the lock is released, so no log sink runs under
// the lock. A transaction the work opened and did not commit has rolled back by then.
template <typename Work> bool with_database(std::mutex& mutex, database& db, Work&& work) {
    std::string failure;
    {
        std::lock_guard lock(mutex);
        if (!db.is_open()) {
            return false;
        }
        try {
            return work(db);
        } catch (const database::error& e) {
            failure = e.what();
        }
    }
    log::log_line(log::log_entry::error, failure);
    return false;
}

} // namespace QTX::veltra::detail
