#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace QTX::log {

// Keeps a line that repeats, at frame rate or once per connection a peer opens, from flooding the
// log. Lines are grouped by kind, a fixed text that says what happened and never whom it
// happened to: keyed by a text with a peer's address in it, every line of a flood would be a kind
// of its own. A kind passes at most once per interval; the lines held back meanwhile are counted,
// and the subject (the peer) of the last of them is kept for the line that passes next to report.
// Remembers a few kinds; the one seen longest ago makes room for a new one.
//
// Not locked: each owner keeps its own and uses it on one thread (a server and its sessions on
// their loop) or under a lock it holds anyway (the hub's frame lock).
class repeat_limiter {
public:
    using clock = std::chrono::steady_clock;

    static constexpr std::size_t kKinds = 8;

    // What was held back of a kind since a line of it last passed.
    struct held_back {
        std::uint64_t count = 0;
        // Whom the last line held back named; empty when it named no one.
        std::string last_subject;
    };

    explicit repeat_limiter(clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}

    // A line of the kind may be written now: what was held back of it before. Nothing when the
    // line is held back itself; its subject is then kept as the last one. The tag (a severity,
    // say) is kept with the kind for take_due.
    std::optional<held_back> admit(std::string_view kind, clock::time_point now,
                                   std::string_view subject = {}, int tag = 0);

    // When the first kind whose lines were held back has waited out its interval; nothing when
    // no line is held back.
    std::optional<clock::time_point> next_due() const;
    // Hands what was held back of each kind whose interval is over to report(kind, held, tag),
    // as the next line of the kind would, which starts its interval anew: a burst that no line
    // of its kind follows is still reported.
    template <typename Report> void take_due(clock::time_point now, Report&& report) {
        for (auto& e : entries_) {
            if (e.held.count > 0 && now - e.passed >= interval_) {
                e.passed = now;
                report(std::string_view(e.kind), std::exchange(e.held, held_back{}), e.tag);
            }
        }
    }

private:
    struct entry {
        std::string kind;
        clock::time_point passed{};
        clock::time_point seen{};
        held_back held;
        int tag = 0;
    };

    clock::duration interval_;
    std::array<entry, kKinds> entries_{};
};

} // namespace QTX::log
