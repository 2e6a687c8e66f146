#pragma once

// Reading an export's options, by the plug-ins and by the export engine (which must know how the
// plug-ins write a time). Plug-ins compile this header in, so it holds only the standard library.
// The values come from a text a user wrote, so any double may arrive: a value that is not finite
// counts as missing, and every other value is clamped to the option's range before it is
// truncated to an integer.

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

namespace QTX::veltra::exporter {

using option_map = std::unordered_map<std::string, double>;

inline int option_value(const option_map& options, const std::string& name, int fallback,
                        int lowest, int highest) {
    const auto found = options.find(name);
    if (found == options.end() || !std::isfinite(found->second)) {
        return fallback;
    }
    const double clamped =
        std::clamp(found->second, static_cast<double>(lowest), static_cast<double>(highest));
    return static_cast<int>(clamped);
}

// A switch: on when the value truncates to an integer above 0.
inline bool option_on(const option_map& options, const std::string& name, bool fallback) {
    return option_value(options, name, fallback ? 1 : 0, 0, 1) > 0;
}

// Digits after the decimal point: 0 and a missing value mean 6. Seventeen decimals already show
// every digit a double holds below 1; more would only print noise.
inline int option_precision(const option_map& options) {
    constexpr int kDefault = 6;
    constexpr int kMost = 17;
    const int precision = option_value(options, "precision", kDefault, 0, kMost);
    return precision == 0 ? kDefault : precision;
}

} // namespace QTX::veltra::exporter
