#pragma once

#include "foundation/log_line.hpp"
#include "foundation/repeat_limiter.hpp"

#include <optional>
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
    const auto passed =
        limit.admit(kind, repeat_limiter::clock::now(), subject, static_cast<int>(level));
    if (!passed) {
        return;
    }
    log_held_back(level, kind, *passed);
    log_line(level, parts...);
}

// Writes the count line of each kind whose held-back lines have waited out their interval, at
// the severity of the kind's lines; with `all`, of every kind that holds lines back (its owner
// goes). When the next kind falls due; nothing when none holds lines back.
std::optional<repeat_limiter::clock::time_point> log_due(repeat_limiter& limit, bool all = false);

} // namespace QTX::log
