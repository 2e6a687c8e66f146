/*
 * Reports messages a repeat_limiter held back, as one summary line for each kind it hands over.
 * log_due collects them through log_held_back and returns the limiter's next due time.
 */
#include "foundation/log_limited.hpp"

namespace QTX::log {

void log_held_back(log_entry::severity level, std::string_view kind,
                   const repeat_limiter::held_back& held) {
    if (held.count == 0) {
        return;
    }
    if (held.last_subject.empty()) {
        log_line(level, kind, ": ", held.count, " more not logged");
    } else {
        log_line(level, kind, ": ", held.count, " more not logged, the last for ",
                 held.last_subject);
    }
}

std::optional<repeat_limiter::clock::time_point> log_due(repeat_limiter& limit, bool all) {
    // The latest possible time leaves no deadline in the future.
    const auto now = all ? repeat_limiter::clock::time_point::max() : repeat_limiter::clock::now();
    limit.take_due(now, [](std::string_view kind, const repeat_limiter::held_back& held, int tag) {
        // The tag is read back as the severity.
        log_held_back(static_cast<log_entry::severity>(tag), kind, held);
    });
    return limit.next_due();
}

} // namespace QTX::log
