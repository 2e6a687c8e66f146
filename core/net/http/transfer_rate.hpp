#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace QTX::http::server {

// The rate at which a body or a reply moves, over the last few seconds: the window under way and,
// while it is young, the one before it. A transfer that was quick once and has since slowed to a
// trickle is judged by the trickle, and one that stopped is slow within two windows.
class transfer_rate {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{2};

    void begin(clock::time_point now) {
        begun_ = now;
        window_start_ = now;
        previous_span_ = {};
        current_ = 0;
        previous_ = 0;
    }
    void add(std::size_t bytes, clock::time_point now) {
        if (now - window_start_ >= kWindow) {
            previous_ = current_;
            previous_span_ = now - window_start_;
            current_ = 0;
            window_start_ = now;
        }
        current_ += bytes;
    }
    // Slower than `bytes_per_second`, once the transfer has run for `grace`.
    bool slower_than(std::size_t bytes_per_second, clock::duration grace,
                     clock::time_point now) const {
        if (now - begun_ < grace) {
            return false;
        }
        auto span = now - window_start_;
        // Bytes that came since would have begun a new window.
        if (span >= 2 * kWindow) {
            return bytes_per_second > 0;
        }
        auto bytes = current_;
        if (span < kWindow) {
            span += previous_span_;
            bytes += previous_;
        }
        return static_cast<double>(bytes) <
               static_cast<double>(bytes_per_second) * std::chrono::duration<double>(span).count();
    }

private:
    clock::time_point begun_{};
    clock::time_point window_start_{};
    clock::duration previous_span_{};
    std::uint64_t current_ = 0;
    std::uint64_t previous_ = 0;
};

} // namespace QTX::http::server
