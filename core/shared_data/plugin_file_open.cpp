#include "shared_data/plugin_file_open.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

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

bool loaded_under(const std::string& name) {
    struct search {
        const std::string* name;
        bool found;
    } wanted{&name, false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<search*>(data);
            s->found = info->dlpi_name != nullptr && *s->name == info->dlpi_name;
            return s->found ? 1 : 0;
        },
        &wanted);
    return wanted.found;
}

std::string descriptor_name(int fd) {
    return kDescriptorFolder + std::to_string(fd);
}

} // namespace

open_descriptor open_plugin_folder(const std::filesystem::path& folder, std::string& refusal) {
    open_descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.is_open()) {
        throw std::filesystem::filesystem_error("cannot open plugin folder", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    refusal = refusal_of(opened, S_IFDIR);
    return refusal.empty() ? std::move(opened) : open_descriptor();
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

std::string loader_name(const open_descriptor& file, open_descriptor& spare) {
    std::string name = descriptor_name(file.get());
    // A library loaded earlier through a descriptor of this number may still be loaded: another
    // number for the same file, until one is free.
    std::vector<open_descriptor> held;
    while (loaded_under(name)) {
        open_descriptor copy(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy.is_open()) {
            return {};
        }
        name = descriptor_name(copy.get());
        held.push_back(std::move(copy));
    }
    if (!held.empty()) {
        spare = std::move(held.back());
    }
    return name;
}

} // namespace QTX::veltra
