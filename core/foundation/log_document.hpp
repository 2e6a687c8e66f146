#pragma once

#include <string>

namespace QTX::log {

// Whether path is a regular file whose bytes are something other than a log file of either
// format, which opening it as the log would empty: a document, a take's file. An empty file, a
// missing one, one that is no regular file, one of NUL bytes only and a log a rotation truncated
// while it was written (NUL bytes where it was, then its later entries) are not.
bool holds_other_than_log(const std::string& path);
// The same for the regular file open for reading at fd (one not open for reading holds nothing
// that can be told).
bool holds_other_than_log(int fd);

} // namespace QTX::log
