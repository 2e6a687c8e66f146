#pragma once

#include "foundation/time_point.hpp"

#include <optional>
#include <string_view>

namespace QTX::veltra {

// A date and time as clients write it: "%FT%TZ" first, else the lenient form (a four-digit year,
// then month, day, hour, minute and second of one or two digits, each optionally signed, with
// optional "-", "T" or blank, ":" separators, an optional fraction and "Z"). Fields are not
// range-checked: they carry into the count. Empty when the text matches neither, names the
// epoch itself or names a time that time_point cannot hold.
std::optional<format::time_point> read_date_time(std::string_view text);

// True when the text names a time less than 60 seconds from now.
bool is_near_now(std::string_view text, format::time_point now);

} // namespace QTX::veltra
