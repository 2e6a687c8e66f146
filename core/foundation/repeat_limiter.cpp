#include "foundation/repeat_limiter.hpp"

#include <utility>

namespace QTX::log {

std::optional<repeat_limiter::held_back>
repeat_limiter::admit(std::string_view kind, clock::time_point now, std::string_view subject) {
    entry* oldest = &entries_[0];
    for (auto& e : entries_) {
        if (!e.kind.empty() && e.kind == kind) {
            e.seen = now;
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
    oldest->held = held_back{};
    return held_back{};
}

} // namespace QTX::log
