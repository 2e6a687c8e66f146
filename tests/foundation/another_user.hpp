#pragma once

// Files of another user, for the rules that follow a link only to what its maker owns. Only root
// can give a file away: elsewhere the tests that need one say so and skip.

#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace test_support {

constexpr uid_t kAnotherUser = 65534;

inline bool can_give_files_away() {
    return ::geteuid() == 0;
}

// Gives path and all it holds (links themselves, not what they lead to) to another user; false
// where that cannot be done.
inline bool give_to_another_user(const std::filesystem::path& path) {
    if (!can_give_files_away() || ::lchown(path.c_str(), kAnotherUser, kAnotherUser) != 0) {
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        return true;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
        if (::lchown(entry.path().c_str(), kAnotherUser, kAnotherUser) != 0) {
            return false;
        }
    }
    return !ec;
}

} // namespace test_support
