/*
 * Scans the remembered texts once, settling a match on the spot while tracking the slot a new text
 * would overwrite.
 */
#include "shared_data/repeat_limiter.hpp"

namespace QTX::veltra {

bool repeat_limiter::admit(const std::string& text, clock::time_point now,
                           std::uint64_t& held_back) {
    entry* oldest = &entries_[0];
    for (auto& e : entries_) {
        if (!e.text.empty() && e.text == text) {
            e.seen = now;
            // The interval runs from the last pass, not the last sighting, so a constantly
            // repeating line still gets through.
            if (now - e.passed < interval_) {
                ++e.held_back;
                return false;
            }
            held_back = e.held_back;
            e.held_back = 0;
            e.passed = now;
            return true;
        }
        if (e.text.empty() || e.seen < oldest->seen) {
            oldest = &e;
        }
    }
    *oldest = entry{text, now, now, 0};
    held_back = 0;
    return true;
}

} // namespace QTX::veltra
