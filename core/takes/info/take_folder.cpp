#include "foundation/folder_walk.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_info.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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

// The largest take number among the names of the open folder listing, which it closes.
std::uint64_t largest_take_number(DIR* entries) {
    std::uint64_t largest = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const auto number = take_number(entry->d_name);
        if (number && *number > largest) {
            largest = *number;
        }
    }
    ::closedir(entries);
    return largest;
}

void log_no_take_folder(const fs::path& day_folder, const std::string& why) {
    log::log_error("no take folder can be made in ", basic_quote<fs::path>(day_folder), ", ", why);
}

} // namespace

fs::path info::take_day_folder() {
    return fs::path(Default::TypeName) / utc_day_text();
}

bool info::initialize(const held_name& day, const fs::path& root, const fs::path& day_folder) {
    const fs::path shown = root / day_folder;
    if (!day.facts || !S_ISDIR(day.facts->st_mode) || !day.object.is_open()) {
        log_no_take_folder(shown, "it is not a folder");
        return false;
    }
    const int listed = ::openat(day.object.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        const int error = errno;
        if (listed >= 0) {
            ::close(listed);
        }
        log_no_take_folder(shown, std::strerror(error));
        return false;
    }
    // A number taken meanwhile (another process, a folder someone made) makes mkdirat fail, and
    // the next one is tried: a take never shares a folder.
    for (std::uint64_t number = largest_take_number(entries) + 1;; ++number) {
        if (number > kLargestTakeNumber) {
            log_no_take_folder(shown, "the day's take numbers are used up");
            return false;
        }
        const std::string leaf = take_number_text(number);
        if (::mkdirat(day.object.get(), leaf.c_str(), 0777) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            log_no_take_folder(shown, std::strerror(errno));
            return false;
        }
        // Held without following a link; one put in its place since the mkdirat, or a folder
        // not of this process's user, is not the folder made.
        open_descriptor made(::openat(day.object.get(), leaf.c_str(),
                                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat facts {};
        if (!made.is_open() || ::fstat(made.get(), &facts) != 0 || facts.st_uid != ::geteuid()) {
            log_no_take_folder(shown, "the folder " + leaf + " was replaced as it was made");
            return false;
        }
        const fs::path relative = day_folder / leaf;
        working = root / relative;
        name = relative.generic_string();
        stream_path = Default::StreamFileName;
        configuration_path = Default::ConfigurationFileName;
        info_path = Default::TakeFileName;
        folder = std::make_shared<const open_descriptor>(std::move(made));
        return true;
    }
}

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
