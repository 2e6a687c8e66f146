#include "shared_data/plugin_file_open.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace QTX::veltra {

namespace {

constexpr const char* kDescriptorFolder = "/proc/self/fd/";

// Why code from a file or folder of these facts may not run as this process; empty when it may.
std::string untrusted_owner(const struct stat& facts) {
    if (facts.st_uid != 0 && facts.st_uid != ::geteuid()) {
        return "it belongs to user " + std::to_string(facts.st_uid);
    }
    if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "users other than its owner may write to it";
    }
    return {};
}

// Why code may not come from what the descriptor holds, a file of type `kind`; empty when it may.
std::string refusal_of(const open_descriptor& opened, mode_t kind) {
    struct stat facts {};
    if (::fstat(opened.get(), &facts) != 0) {
        return std::strerror(errno);
    }
    if ((facts.st_mode & S_IFMT) != kind) {
        return "it is not a regular file";
    }
    return untrusted_owner(facts);
}

} // namespace

open_descriptor open_plugin_folder(const std::filesystem::path& folder, std::string& refusal) {
    return open_plugin_folder(
        open_descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), folder, refusal);
}

open_descriptor open_plugin_folder(const open_descriptor& reached,
                                   const std::filesystem::path& shown, std::string& refusal) {
    open_descriptor opened(
        reached.is_open() ? ::openat(reached.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!opened.is_open()) {
        throw std::filesystem::filesystem_error("cannot open plugin folder", shown,
                                                std::error_code(errno, std::generic_category()));
    }
    refusal = refusal_of(opened, S_IFDIR);
    return refusal.empty() ? std::move(opened) : open_descriptor();
}

std::vector<std::string> plugin_file_names(const open_descriptor& folder) {
    std::vector<std::string> names;
    // The listing gets a descriptor of its own, which closedir closes.
    open_descriptor listed = folder.duplicate();
    DIR* entries = listed.is_open() ? ::fdopendir(listed.get()) : nullptr;
    if (entries == nullptr) {
        return names;
    }
    listed.release();
    ::rewinddir(entries);
    while (const dirent* entry = ::readdir(entries)) {
        struct stat facts {};
        if (::fstatat(folder.get(), entry->d_name, &facts, 0) == 0 && S_ISREG(facts.st_mode)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(entries);
    return names;
}

open_descriptor open_plugin_file(const open_descriptor& folder, const std::filesystem::path& name,
                                 std::string& refusal) {
    // Never waits: a FIFO put in the file's place is refused, not read.
    open_descriptor opened(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.is_open()) {
        refusal = std::strerror(errno);
        return opened;
    }
    refusal = refusal_of(opened, S_IFREG);
    return refusal.empty() ? std::move(opened) : open_descriptor();
}

std::string loader_name(const open_descriptor& file) {
    // The loader compares names as text; the kernel resolves them. The count of names handed out
    // is spelt into the path, lowest bit first, as steps that lead back to the descriptor folder:
    // "./" for 0, "../fd/" for 1, ending at the highest bit, which is 1.
    static std::atomic<std::uint64_t> handed_out{0};
    std::string name = kDescriptorFolder;
    for (std::uint64_t count = ++handed_out; count != 0; count >>= 1) {
        name += (count & 1) != 0 ? "../fd/" : "./";
    }
    return name + std::to_string(file.get());
}

} // namespace QTX::veltra
