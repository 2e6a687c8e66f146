/*
 * Decides line by line whether a repeated message may pass, using one small table that is scanned
 * from end to end. admit either counts a line in its kind's entry or lets it pass and restarts
 * that kind's interval. next_due reads the same entries, so its answer changes with each admit.
 */
#include "foundation/repeat_limiter.hpp"

#include <utility>

namespace QTX::log {

std::optional<repeat_limiter::held_back> repeat_limiter::admit(std::string_view kind,
                                                               clock::time_point now,
                                                               std::string_view subject, int tag) {
    entry* oldest = &entries_[0];
    for (auto& e : entries_) {
        if (!e.kind.empty() && e.kind == kind) {
            e.seen = now;
            e.tag = tag;
            // Measured from the last line that passed, not the last seen, so a steady flood still
            // gets through: with a one-second interval and a pass at 10.0, 10.4 is held and 11.0
            // passes.
            if (now - e.passed < interval_) {
                ++e.held.count;
                e.held.last_subject.assign(subject);
                return std::nullopt;
            }
            e.passed = now;
            if (e.held.count == 0) {
                return held_back{};
            }
            // The text is handed on, so the entry's next held subject allocates again: that is
            // at most once per interval.
            return std::exchange(e.held, held_back{});
        }
        if (e.kind.empty() || e.seen < oldest->seen) {
            oldest = &e;
        }
    }
    oldest->kind.assign(kind);
    oldest->passed = now;
    oldest->seen = now;
    // Keeps the evicted kind's count from being reported under the new one.
    oldest->held = held_back{};
    oldest->tag = tag;
    return held_back{};
}

std::optional<repeat_limiter::clock::time_point> repeat_limiter::next_due() const {
    std::optional<clock::time_point> due;
    for (const auto& e : entries_) {
        if (e.held.count > 0 && (!due || e.passed + interval_ < *due)) {
            due = e.passed + interval_;
        }
    }
    return due;
}

} // namespace QTX::log
