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

bool all_digits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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

    // Whole seconds first: a nanosecond count of a far year would overflow while parsing.
    date::sys_seconds whole_time;
    try {
        std::istringstream in(whole);
        date::from_stream(in, time_format, whole_time);
        if (in.fail()) {
            return epoch;
        }
    } catch (...) {
        return epoch;
    }
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    constexpr auto min_seconds = duration_cast<seconds>(nanoseconds::min()) + seconds(1);
    constexpr auto max_seconds = duration_cast<seconds>(nanoseconds::max()) - seconds(1);
    const auto since_epoch = whole_time.time_since_epoch();
    if (since_epoch < min_seconds || since_epoch > max_seconds) {
        return epoch;
    }

    nanoseconds fraction{0};
    if (has_point && text.size() > whole_seconds_length + 1) {
        std::string digits = text.substr(whole_seconds_length + 1);
        if (digits.back() == 'Z') {
            digits.pop_back();
        }
        if (!all_digits(digits)) {
            return epoch;
        }
        digits.resize(fraction_digits, '0');
        fraction = nanoseconds(std::stoll(digits));
    }
    return time_point(duration_cast<nanoseconds>(since_epoch)) + fraction;
}

} // namespace QTX::format
