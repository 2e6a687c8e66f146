/*
 * Keeps at most one timer wait armed for the limiter's next due time, and rearms after each firing
 * while something is still due.
 */
#include "services/common/held_back_lines.hpp"

namespace QTX::veltra {

void held_back_lines::watch() {
    if (armed_) {
        return;
    }
    const auto due = limit_.next_due();
    if (!due) {
        return;
    }
    armed_ = true;
    timer_.expires_at(*due);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (!self || error) {
            return;
        }
        self->armed_ = false;
        log::log_due(self->limit_);
        self->watch();
    });
}

void held_back_lines::flush() {
    timer_.cancel();
    // Cleared here because a cancelled wait returns before clearing it.
    armed_ = false;
    log::log_due(limit_, true);
}

} // namespace QTX::veltra
