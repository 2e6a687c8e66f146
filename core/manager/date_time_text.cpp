#include "manager/date_time_text.hpp"

#include <cctype>
#include <cstdint>
#include <date/date.h>
#include <limits>
#include <string>
#include <string_view>

namespace QTX::veltra {

namespace {

constexpr std::int64_t kMonthsPerYear = 12;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr auto kNearNow = std::chrono::seconds(60);

// Reads the lenient grammar front to back; every read consumes only what matches.
class lenient_reader {
public:
    explicit lenient_reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }

    bool accept(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool accept_blank() {
        if (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])) != 0) {
            ++pos_;
            return true;
        }
        return false;
    }

    // An optional sign, then between min_digits and max_digits digits (greedy).
    bool number(std::size_t min_digits, std::size_t max_digits, std::int64_t& out) {
        const std::size_t start = pos_;
        bool negative = false;
        if (accept('-')) {
            negative = true;
        } else {
            accept('+');
        }
        std::size_t digits = 0;
        std::int64_t value = 0;
        while (digits < max_digits && pos_ < text_.size() &&
               std::isdigit(static_cast<unsigned char>(text_[pos_])) != 0) {
            if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
                pos_ = start;
                return false;
            }
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++digits;
        }
        if (digits < min_digits) {
            pos_ = start;
            return false;
        }
        out = negative ? -value : value;
        return true;
    }

    std::size_t position() const { return pos_; }
    void rewind(std::size_t pos) { pos_ = pos; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

std::optional<std::int64_t> read_lenient_seconds(std::string_view text) {
    lenient_reader in(text);
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // A four-digit year: exactly four digits after an optional sign.
    if (!in.number(4, 4, year)) {
        return std::nullopt;
    }
    in.accept('-');
    if (!in.number(1, 2, month)) {
        return std::nullopt;
    }
    in.accept('-');
    if (!in.number(1, 2, day)) {
        return std::nullopt;
    }
    if (!in.accept_blank()) {
        in.accept('T');
    }
    if (!in.number(1, 2, hour)) {
        return std::nullopt;
    }
    in.accept(':');
    if (!in.number(1, 2, minute)) {
        return std::nullopt;
    }
    in.accept(':');
    if (!in.number(1, 2, second)) {
        return std::nullopt;
    }
    if (!in.accept_blank()) {
        in.accept('.');
    }
    // The fraction counts only as a syntax element, and only when it fits 32 bits.
    const std::size_t fraction_start = in.position();
    std::int64_t fraction = 0;
    if (in.number(1, 20, fraction) && (fraction < std::numeric_limits<std::int32_t>::min() ||
                                       fraction > std::numeric_limits<std::int32_t>::max())) {
        in.rewind(fraction_start);
    }
    in.accept_blank();
    in.accept('Z');
    if (!in.at_end()) {
        return std::nullopt;
    }
    // Months beyond twelve (or below one) carry into the year; days into the day count.
    const std::int64_t month_index = month - 1;
    const std::int64_t carried_year = year + floor_div(month_index, kMonthsPerYear);
    const std::int64_t carried_month =
        month_index - floor_div(month_index, kMonthsPerYear) * kMonthsPerYear + 1;
    const date::sys_days first = date::year(static_cast<int>(carried_year)) /
                                 date::month(static_cast<unsigned>(carried_month)) / 1;
    const std::int64_t days = first.time_since_epoch().count() + (day - 1);
    return days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

} // namespace

std::optional<format::time_point> read_date_time(std::string_view text) {
    const format::time_point strict = format::systime_from_string(std::string(text));
    if (strict.time_since_epoch().count() != 0) {
        return strict;
    }
    const std::optional<std::int64_t> seconds = read_lenient_seconds(text);
    // The clock counts nanoseconds in 64 bits: a date beyond about 292 years from 1970 has no
    // time_point, and its count would wrap.
    constexpr std::int64_t kLastSecond =
        std::chrono::duration_cast<std::chrono::seconds>(format::time_point::duration::max())
            .count();
    if (!seconds || *seconds == 0 || *seconds > kLastSecond || *seconds < -kLastSecond) {
        return std::nullopt;
    }
    return format::time_point(std::chrono::seconds(*seconds));
}

bool is_near_now(std::string_view text, format::time_point now) {
    const std::optional<format::time_point> time = read_date_time(text);
    // Compared with the bounds rather than by the distance, which for times at opposite ends of
    // the clock's range would overflow.
    return time && *time > now - kNearNow && *time < now + kNearNow;
}

} // namespace QTX::veltra
