#pragma once

#include <chrono>
#include <string>

namespace QTX::format {

// A point in time: signed 64-bit nanoseconds since the Unix epoch, UTC.
using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "%FT%TZ" in UTC with nine fraction digits, e.g. 2024-02-29T12:00:00.500000000Z.
std::string systime_to_string(const time_point& time);

// Reads the text systime_to_string writes (the fraction and the "Z" may be left out). A text that
// cannot be read, or names a time outside the range of time_point, gives the epoch.
time_point systime_from_string(const std::string& text);

} // namespace QTX::format
