#include "foundation/log_line.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_info.hpp"

#include <charconv>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace QTX::veltra::take {

namespace {

// Take numbers are written with at least this many digits.
constexpr std::size_t kTakeNumberWidth = 4;

std::string utc_day_text() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[32] = {};
    if (gmtime_r(&now, &utc) == nullptr || std::strftime(text, sizeof(text), "%F", &utc) == 0) {
        throw std::runtime_error("failed to format the current UTC day");
    }
    return text;
}

// The number a take folder name stands for: only the names this code writes count, that is
// exactly four digits, or more digits without a leading zero (so a day holds more than 9999
// takes, and names such as 003 or 00003 are someone else's).
std::optional<std::uint64_t> take_number(const std::string& name) {
    if (name.size() < kTakeNumberWidth || (name.size() > kTakeNumberWidth && name.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    const char* last = name.data() + name.size();
    const auto [end, ec] = std::from_chars(name.data(), last, number);
    if (ec != std::errc() || end != last) {
        return std::nullopt;
    }
    return number;
}

std::string take_number_text(std::uint64_t number) {
    std::string text = std::to_string(number);
    if (text.size() < kTakeNumberWidth) {
        text.insert(0, kTakeNumberWidth - text.size(), '0');
    }
    return text;
}

} // namespace

fs::path info::make_unique_take_folder(const fs::path& root) {
    try {
        const fs::path day = fs::path(Default::TypeName) / utc_day_text();
        const fs::path day_folder = root / day;
        std::uint64_t largest = 0;
        const fs::file_status status = fs::status(day_folder);
        if (fs::exists(status)) {
            if (!fs::is_directory(status)) {
                return {};
            }
            for (const fs::directory_entry& entry : fs::directory_iterator(day_folder)) {
                const auto number = take_number(entry.path().filename().string());
                if (number && *number > largest) {
                    largest = *number;
                }
            }
        }
        if (largest == std::numeric_limits<std::uint64_t>::max()) {
            return {};
        }
        return day / take_number_text(largest + 1);
    } catch (const std::exception& e) {
        log::log_error(e.what());
        return {};
    }
}

void info::initialize(const fs::path& root) {
    const fs::path relative = make_unique_take_folder(root);
    if (relative.empty()) {
        return;
    }
    try {
        working = root / relative;
        name = relative.generic_string();
        stream_path = Default::StreamFileName;
        configuration_path = Default::ConfigurationFileName;
        info_path = Default::TakeFileName;
    } catch (const std::exception& e) {
        log::log_error(e.what());
    }
}

} // namespace QTX::veltra::take
