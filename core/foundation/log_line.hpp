#pragma once

#include "foundation/log.hpp"
#include "foundation/log_entry.hpp"

namespace QTX::log {

// Writes one line of code 0 to the system log: the parts, streamed in order.
template <typename... Parts> void log_line(log_entry::severity level, const Parts&... parts) {
    log_entry entry(level, 0);
    (entry.message << ... << parts);
    log::system_log().write(entry);
}

// The same at error severity.
template <typename... Parts> void log_error(const Parts&... parts) {
    log_line(log_entry::error, parts...);
}

} // namespace QTX::log
