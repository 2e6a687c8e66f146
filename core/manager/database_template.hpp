#pragma once

#include <filesystem>

namespace QTX::veltra {

// Copies the template user database to its place in the data folder whole or not at all: a copy
// cut short (a full disk) would stand at the final name as a damaged database that every later
// start refuses. The copy is made beside it (".NAME.tmp-PID-N", readable by its owner alone),
// synced and renamed into place; a failed one is removed, so the next start copies anew, and
// the failure is logged with both paths and the system's cause. False when it failed.
bool copy_database_template(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace QTX::veltra
