/*
 * Converts between seconds on the connect clock and timecode text, at 30000/1001 frames per second
 * in both directions. Formatting passes a frame count to the timecode type, while parsing checks
 * the layout first and then counts frames by hand.
 */
#include "shared_data/system_timestamp.hpp"

#include "foundation/timecode.hpp"

#include <cmath>
#include <cstdint>

namespace QTX::veltra {

namespace {

constexpr std::size_t kTimecodeLength = 11;
constexpr std::uint64_t kNominalRate = 30;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int two_digits(const std::string& text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

} // namespace

double system_timestamp::get_elapsed() {
    rate.update();
    return offset + rate.elapsed();
}

std::string system_timestamp::get_timecode() {
    if (timecode.empty()) {
        return {};
    }
    utility::timecode<double> code;
    // The count starts at 1: 0 s gives frame 1, and 1 s gives floor(29.97) + 1 = 30.
    code.frame = static_cast<std::uint64_t>(std::floor(get_elapsed() * kTimecodeRate)) + 1;
    code.drop_frame = true;
    code.nominal_rate = kNominalRate;
    code.rate = kTimecodeRate;
    return code.to_string();
}

std::optional<double> parse_timecode(const std::string& text) {
    if (text.size() != kTimecodeLength) {
        return std::nullopt;
    }
    // The length check above keeps these fixed indexes in bounds.
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u}) {
        if (!is_digit(text[i])) {
            return std::nullopt;
        }
    }
    const bool drop_frame = text[8] == ';';
    if (text[2] != ':' || text[5] != ':' || (text[8] != ':' && !drop_frame)) {
        return std::nullopt;
    }
    const std::int64_t minutes = two_digits(text, 0) * 60 + two_digits(text, 3);
    std::int64_t frames =
        (minutes * 60 + two_digits(text, 6)) * static_cast<std::int64_t>(kNominalRate) +
        two_digits(text, 9);
    // Drop-frame skips two frame numbers every minute except each tenth, so the nominal count runs
    // ahead. "00:01:00;02" gives 1802 - 2 = 1800 frames, about 60.06 s.
    if (drop_frame) {
        frames -= 2 * (minutes - minutes / 10);
    }
    return static_cast<double>(frames) / system_timestamp::kTimecodeRate;
}

} // namespace QTX::veltra
