#include "foundation/time_point.hpp"

#include <algorithm>
#include <date/date.h>
#include <limits>
#include <sstream>

namespace QTX::format {

namespace {

constexpr const char* time_format = "%FT%TZ";
constexpr std::size_t whole_seconds_length = 19; // "YYYY-MM-DDThh:mm:ss"
constexpr std::size_t fraction_digits = 9;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

// The date library's "%T" reader converts its seconds field even when the hours, the minutes or
// a colon before it failed to read, from a value it never set, and it converts up to twelve
// digits of seconds to nanoseconds before any range check, past the largest count. It is only
// handed a time of day that it reads up to the seconds (1-2 digits, ":", 1-2 digits, ":") with
// seconds of at most two digits before any point; more would be out of range anyway.
bool time_of_day_reads(const std::string& whole) {
    std::size_t at = whole.find('T');
    if (at == std::string::npos) {
        return false;
    }
    ++at;
    const auto digits = [&] {
        std::size_t count = 0;
        while (at < whole.size() && is_digit(whole[at])) {
            ++at;
            ++count;
        }
        return count;
    };
    const auto field_then_colon = [&] {
        const std::size_t count = digits();
        return count > 0 && count <= 2 && at < whole.size() && whole[at++] == ':';
    };
    if (!field_then_colon() || !field_then_colon()) {
        return false;
    }
    const std::size_t seconds = digits();
    return seconds <= 2 && (seconds > 0 || (at < whole.size() && whole[at] == '.'));
}

// Reads "%FT%TZ" into calendar fields, the seconds with any fraction they carry ("2024-2-29T12:00:
// 00.5Z" is valid too). Fields first, the time point after: a nanosecond count of a far year would
// overflow while parsing, so the range is checked on whole seconds before the point is formed.
bool parse_whole(const std::string& whole, time_point& out) {
    using std::chrono::duration_cast;
    using std::chrono::floor;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    date::fields<nanoseconds> fields;
    if (!time_of_day_reads(whole)) {
        return false;
    }
    try {
        std::istringstream in(whole);
        date::from_stream(in, time_format, fields);
        if (in.fail()) {
            return false;
        }
    } catch (...) {
        return false;
    }
    if (!fields.ymd.ok() || !fields.has_tod || !fields.tod.in_conventional_range()) {
        return false;
    }
    constexpr auto min_seconds = duration_cast<seconds>(nanoseconds::min()) + seconds(1);
    constexpr auto max_seconds = duration_cast<seconds>(nanoseconds::max()) - seconds(1);
    const nanoseconds time_of_day = fields.tod.to_duration();
    const seconds whole_seconds =
        duration_cast<seconds>(date::sys_days(fields.ymd).time_since_epoch()) +
        floor<seconds>(time_of_day);
    if (whole_seconds < min_seconds || whole_seconds > max_seconds) {
        return false;
    }
    out = time_point(whole_seconds) + (time_of_day - floor<seconds>(time_of_day));
    return true;
}

} // namespace

std::string systime_to_string(const time_point& time) {
    std::string text = date::format(time_format, time);
    // A coarser clock gives fewer fraction digits; the text always carries nine.
    const std::size_t min_length = whole_seconds_length + 2; // the point and the "Z"
    if (text.size() > min_length && text[whole_seconds_length] == '.' && text.back() == 'Z') {
        const std::size_t digits = text.size() - min_length;
        if (digits >= 1 && digits < fraction_digits) {
            text.insert(text.size() - 1, fraction_digits - digits, '0');
        }
    }
    return text;
}

time_point systime_from_string(const std::string& text) {
    const time_point epoch{};
    if (text.size() <= 18) {
        return epoch;
    }
    const bool has_point = text[whole_seconds_length] == '.';
    std::string whole = (text.size() == whole_seconds_length || has_point)
                            ? text.substr(0, whole_seconds_length)
                            : text;
    if (whole.back() != 'Z') {
        whole += 'Z';
    }
    time_point parsed;
    if (!parse_whole(whole, parsed)) {
        return epoch;
    }

    std::chrono::nanoseconds fraction{0};
    if (has_point && text.size() > whole_seconds_length + 1) {
        std::string digits = text.substr(whole_seconds_length + 1);
        if (digits.back() == 'Z') {
            digits.pop_back();
        }
        if (!all_digits(digits)) {
            return epoch;
        }
        digits.resize(fraction_digits, '0');
        fraction = std::chrono::nanoseconds(std::stoll(digits));
    }
    return parsed + fraction;
}

} // namespace QTX::format
