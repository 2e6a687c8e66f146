#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

// A folder of the run's own for the files a target writes, in memory where the system offers
// it. Removed when the run ends normally; after a crash it stays, for the report points at it.
inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "veltra-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return std::filesystem::path(pattern);
    }();
    static const bool removed_at_exit = std::atexit([] {
                                            std::error_code ignored;
                                            std::filesystem::remove_all(folder, ignored);
                                        }) == 0;
    (void)removed_at_exit;
    return folder;
}

} // namespace fuzz
