#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace QTX::log {

namespace detail {
// The closing text of each log file format; every write steps back over it and rewrites it.
inline constexpr std::string_view json_log_tail = "\n]}";
inline constexpr std::string_view xml_log_tail = "</log>";
} // namespace detail

// One message of the system log. The caller writes its text into `message` and hands the entry
// to log::write; `function` and `file` are borrowed (pass literals).
class log_entry {
public:
    enum severity : std::int32_t {
        error = 0,
        warn = 1,
        info = 2,
        trace = 3,
        debug = 4,
        command = 5
    };

    log_entry(severity level, int code);
    log_entry(severity level, int code, const char* function, const char* file, int line);
    log_entry(const log_entry&) = delete;
    log_entry& operator=(const log_entry&) = delete;

    // "error" ... "command"; "unknown" for any other value. Never null.
    static const char* severity_name(severity level);

    // One entry in the file's format; an empty time text leaves the time out.
    void to_json(std::ostream& stream, const std::string& time) const;
    void to_xml(std::ostream& stream, const std::string& time) const;

    // The text of an empty log file of that format.
    static void init_json(std::ostream& stream);
    static void init_xml(std::ostream& stream);

    severity level;
    std::int32_t code;
    std::ostringstream message;
    const char* function = nullptr;
    const char* file = nullptr;
    std::int32_t line = -1;
};

} // namespace QTX::log
