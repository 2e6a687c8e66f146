#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace QTX::format {

namespace detail {

// Room for any double in fixed notation with up to 64 decimals; wider requests take a slower path.
inline constexpr std::size_t real_text_capacity = 400;

// Writes the number text of `value` into buf (real_text_capacity bytes) and returns its view;
// the result is exactly what a classic-locale stream prints (fixed with `precision` decimals, or
// general with 6 significant digits when `precision` is 0), trimmed as real_number trims it.
// Returns an empty view when the text does not fit.
std::string_view real_to_chars(double value, std::uint64_t precision, char* buf);

} // namespace detail

// Text of floating-point numbers with a chosen number of decimals and no trailing zeros.
// One formatter belongs to one thread.
template <typename T> class real_number {
public:
    explicit real_number(std::uint64_t precision) : precision_(precision) {}

    std::string to_string(T value);

    // The values' texts joined by the separator (one blank).
    template <typename Container> std::string to_string(const Container& values) {
        std::string result;
        for (const auto& v : values) {
            if (!result.empty()) {
                result += separator_;
            }
            result += to_string(static_cast<T>(v));
        }
        return result;
    }

    std::uint64_t precision() const { return precision_; }
    // The text between the values of a list (one blank until replaced).
    const std::string& separator() const { return separator_; }
    void set_separator(std::string separator) { separator_ = std::move(separator); }

private:
    std::uint64_t precision_;
    std::string separator_{" "};
};

extern template class real_number<double>;

} // namespace QTX::format
