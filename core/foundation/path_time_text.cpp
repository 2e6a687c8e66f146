/*
 * Gives paths and times one text form each, the same from to_string as from a stream.
 */
#include "foundation/path_time_text.hpp"

namespace QTX::veltra {

std::string to_string(const std::filesystem::path& path) {
    return path.generic_string();
}

// Being no template, this overload wins over the standard library's, which would put the path in
// quotes and escape quotes inside it.
std::ostream& operator<<(std::ostream& stream, const std::filesystem::path& path) {
    return stream << path.generic_string();
}

std::string to_string(const format::time_point& time) {
    return format::systime_to_string(time);
}

std::ostream& operator<<(std::ostream& stream, const format::time_point& time) {
    return stream << format::systime_to_string(time);
}

format::time_point from_string(const std::string& text) {
    return format::systime_from_string(text);
}

format::time_point utc_now() {
    return std::chrono::system_clock::now();
}

} // namespace QTX::veltra
