#pragma once

#include "foundation/log.hpp"
#include "foundation/log_entry.hpp"

namespace QTX::veltra::take::detail {

// Writes one line to the system log with code 0.
template <typename... Parts> void log_line(log::log_entry::severity level, const Parts&... parts) {
    log::log_entry entry(level, 0);
    (entry.message << ... << parts);
    log::log::system_log().write(entry);
}

} // namespace QTX::veltra::take::detail
