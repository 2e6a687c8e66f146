#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace QTX::veltra {

// Keeps a line that repeats at frame rate from flooding the log: the same text passes at most
// once per interval, and the line that passes next tells how many were held back. Remembers a
// few distinct texts; the one seen longest ago makes room for a new one. Not locked.
class repeat_limiter {
public:
    using clock = std::chrono::steady_clock;

    static constexpr std::size_t kTexts = 8;

    explicit repeat_limiter(clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}

    // True when the line may be written now; held_back is then the number of identical lines
    // dropped since it last passed.
    bool admit(const std::string& text, clock::time_point now, std::uint64_t& held_back);

private:
    struct entry {
        std::string text;
        clock::time_point passed{};
        clock::time_point seen{};
        std::uint64_t held_back = 0;
    };

    clock::duration interval_;
    std::array<entry, kTexts> entries_{};
};

} // namespace QTX::veltra
