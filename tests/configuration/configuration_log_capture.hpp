#pragma once

#include "foundation/logger_callback.hpp"

#include <gmock/gmock.h>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace config_test {

// Severities as the system log hands them on.
inline constexpr int kError = 0;
inline constexpr int kWarn = 1;
inline constexpr int kInfo = 2;

// Collects what the system log hands to the host callback (no log file is open in these tests)
// while an instance lives.
class log_capture {
public:
    struct line {
        int severity;
        std::string text;
        bool operator==(const line&) const = default;
    };

    log_capture() {
        std::lock_guard lock(mutex());
        lines().clear();
        QTX::veltra::logger_callback_fn.set(&collect);
    }
    ~log_capture() { QTX::veltra::logger_callback_fn.set(nullptr); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<line> take() {
        std::lock_guard lock(mutex());
        std::vector<line> out;
        out.swap(lines());
        return out;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<line>& lines() {
        static std::vector<line> l;
        return l;
    }
    static int collect(int severity, const char* text, int code) {
        std::lock_guard lock(mutex());
        lines().push_back({severity, code == 0 ? text : text + std::string(" #code")});
        return 0;
    }
};

inline std::ostream& operator<<(std::ostream& os, const log_capture::line& l) {
    return os << l.severity << ": " << l.text;
}

// Matches a captured line by its text. Where a busy machine may add lines of its own (a tracker or
// a source slower than its period), a test looks for the line it expects instead of counting.
inline auto has_text(const std::string& text) {
    return testing::Field(&log_capture::line::text, text);
}

} // namespace config_test
