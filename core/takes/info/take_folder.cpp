#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_info.hpp"

#include <charconv>
#include <ctime>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace QTX::veltra::take {

namespace {

// Take numbers are written with at least this many digits.
constexpr std::size_t kTakeNumberWidth = 4;
// And with at most this many: a day cannot hold more takes (at one every 10 ms it holds fewer
// than nine million), so a longer name is no take of this system's, however many digits it has.
constexpr std::size_t kTakeNumberMaxWidth = 7;
constexpr std::uint64_t kLargestTakeNumber = 9'999'999;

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
// exactly four digits, or up to seven digits without a leading zero (so a day holds more than
// 9999 takes, and names such as 003, 00003 or a date of eight digits are someone else's).
std::optional<std::uint64_t> take_number(const std::string& name) {
    if (name.size() < kTakeNumberWidth || name.size() > kTakeNumberMaxWidth ||
        (name.size() > kTakeNumberWidth && name.front() == '0')) {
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
                log::log_error("no take folder can be made in ", basic_quote<fs::path>(day_folder),
                               ", it is not a folder");
                return {};
            }
            for (const fs::directory_entry& entry : fs::directory_iterator(day_folder)) {
                const auto number = take_number(entry.path().filename().string());
                if (number && *number > largest) {
                    largest = *number;
                }
            }
        }
        if (largest >= kLargestTakeNumber) {
            log::log_error("no take folder can be made in ", basic_quote<fs::path>(day_folder),
                           ", the day's take numbers are used up");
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
