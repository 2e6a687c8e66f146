#pragma once

#include <string>

namespace QTX::log {

// Whether path is a regular file whose bytes are something other than a log file of either
// format, which opening it as the log would empty: a document, a take's file. An empty file, a
// missing one and one that is no regular file are not.
bool holds_other_than_log(const std::string& path);

} // namespace QTX::log
