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

} // namespace QTX::log
