/*
 * Turns a one-based frame counter into a time-of-day label. The counter is wrapped into one day,
 * drop-frame counting then adds the skipped numbers to the index, and the result is split by the
 * nominal rate.
 */
#include "foundation/timecode.hpp"

#include <cmath>
#include <cstdio>

namespace QTX::utility {

namespace {

// The integer part of v + 0.5 for the positive values of the time code arithmetic.
std::uint64_t round_up_half(double v) {
    return static_cast<std::uint64_t>(v + 0.5);
}

// Rates up to this many frames per second keep every intermediate value far inside 64 bits.
constexpr double max_rate = 1e9;

} // namespace

template <typename T> std::string timecode<T>::to_string() const {
    const double r = static_cast<double>(rate);
    if (!std::isfinite(r) || r <= 0 || r > max_rate || nominal_rate == 0 ||
        nominal_rate > static_cast<std::uint64_t>(max_rate)) {
        return {};
    }
    // Rounded per hour, then multiplied: 30000/1001 gives 107892 frames an hour and 2589408 a day.
    const std::uint64_t frames_per_day = round_up_half(r * 3600) * 24;
    if (frames_per_day == 0) {
        return {};
    }
    std::uint64_t index = frame == 0 ? frames_per_day - 1 : (frame - 1) % frames_per_day;

    if (drop_frame) {
        // For 30000/1001 these are 17982 frames in ten minutes, 2 numbers dropped and 1800 numbers
        // a minute.
        const std::uint64_t per_ten = round_up_half(r * 600);
        const std::uint64_t drop = round_up_half(r * 0.066666);
        const std::uint64_t per_minute = nominal_rate * 60;
        // Keeps both divisors below above zero.
        if (per_ten == 0 || per_minute <= drop) {
            return {};
        }
        const std::uint64_t d = index / per_ten;
        const std::uint64_t m = index % per_ten;
        // Nine minutes of every ten skip numbers. Index 1799 stays 00:00:59;29, while 1800 gains 2
        // and reads 00:01:00;02.
        index += 9 * drop * d;
        // Without this test the unsigned m - drop would wrap for the first frames of a block.
        if (m > drop) {
            index += drop * ((m - drop) / (per_minute - drop));
        }
    }

    const std::uint64_t seconds = index / nominal_rate;
    const std::uint64_t frames = index % nominal_rate;
    const std::uint64_t hours = seconds / 3600;
    const std::uint64_t minutes = (seconds / 60) % 60;
    const std::uint64_t secs = seconds % 60;

    char buf[96];
    const int n = std::snprintf(
        buf, sizeof buf, "%02llu:%02llu:%02llu%c%02llu", static_cast<unsigned long long>(hours),
        static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(secs),
        drop_frame ? ';' : ':', static_cast<unsigned long long>(frames));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

template struct timecode<double>;

} // namespace QTX::utility
