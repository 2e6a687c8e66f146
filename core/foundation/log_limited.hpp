#pragma once

#include "foundation/log_line.hpp"
#include "foundation/repeat_limiter.hpp"

#include <string_view>

namespace QTX::log {

// The line that says how many lines of the kind were held back, and whom the last of them
// named; nothing when none were.
void log_held_back(log_entry::severity level, std::string_view kind,
                   const repeat_limiter::held_back& held);

// Writes a line of code 0 unless the limiter holds its kind back. When lines of the kind were
// held back before it, a line first says how many, so a flood shows in the log as a count, not
// as its lines.
template <typename... Parts>
void log_limited(repeat_limiter& limit, log_entry::severity level, std::string_view kind,
                 std::string_view subject, const Parts&... parts) {
    const auto passed = limit.admit(kind, repeat_limiter::clock::now(), subject);
    if (!passed) {
        return;
    }
    log_held_back(level, kind, *passed);
    log_line(level, parts...);
}

} // namespace QTX::log
