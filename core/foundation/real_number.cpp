#include "foundation/real_number.hpp"

#include <algorithm>
#include <charconv>
#include <locale>
#include <sstream>

namespace QTX::format {

namespace detail {

// Cuts trailing zeros and then a bare decimal point; a text of zeros only, or one whose last
// non-zero character is its first, stays as it is.
static std::string_view trim_zeros(std::string_view text) {
    const auto last = text.find_last_not_of('0');
    if (last == std::string_view::npos || last == 0) {
        return text;
    }
    return text.substr(0, text[last] == '.' ? last : last + 1);
}

std::string_view real_to_chars(double value, std::uint64_t precision, char* buf) {
    char* const end = buf + real_text_capacity;
    std::to_chars_result r{};
    if (precision == 0) {
        r = std::to_chars(buf, end, value, std::chars_format::general, 6);
        if (r.ec != std::errc{}) {
            return {};
        }
        return {buf, static_cast<std::size_t>(r.ptr - buf)};
    }
    if (precision > 64) {
        return {};
    }
    r = std::to_chars(buf, end, value, std::chars_format::fixed, static_cast<int>(precision));
    if (r.ec != std::errc{}) {
        return {};
    }
    return trim_zeros({buf, static_cast<std::size_t>(r.ptr - buf)});
}

} // namespace detail

template <typename T> std::string real_number<T>::to_string(T value) {
    if (value == 0) {
        return "0";
    }
    char buf[detail::real_text_capacity];
    const auto fast = detail::real_to_chars(static_cast<double>(value), precision_, buf);
    if (!fast.empty()) {
        return std::string(fast);
    }
    // A precision too wide for the buffer: the stream prints the same text, only slower. No double
    // has more fraction digits than the smallest subnormal's, so decimals beyond those would be
    // zeros that trimming removes; capping them keeps a huge request from exhausting the stack.
    constexpr std::uint64_t max_fraction_digits = 1074;
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream.setf(std::ios::fixed, std::ios::floatfield);
    stream.precision(static_cast<std::streamsize>(std::min(precision_, max_fraction_digits)));
    stream << static_cast<double>(value);
    return std::string(detail::trim_zeros(stream.str()));
}

template class real_number<double>;

} // namespace QTX::format
