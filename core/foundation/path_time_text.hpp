#pragma once

#include "foundation/time_point.hpp"

#include <filesystem>
#include <ostream>
#include <string>

namespace QTX::veltra {

// The path's generic form ("/" separators, no quotes, no escapes): how messages show paths.
std::string to_string(const std::filesystem::path& path);
std::ostream& operator<<(std::ostream& stream, const std::filesystem::path& path);

// "%FT%TZ" with nine fraction digits, and back; an unreadable text gives the epoch.
std::string to_string(const format::time_point& time);
std::ostream& operator<<(std::ostream& stream, const format::time_point& time);
format::time_point from_string(const std::string& text);

format::time_point utc_now();

} // namespace QTX::veltra
