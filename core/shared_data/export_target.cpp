#include "shared_data/export_target.hpp"

#include "foundation/folder_walk.hpp"
#include "foundation/lower_case.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/regular_file.hpp"
#include "takes/info/take_default.hpp"

#include <array>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

// The extensions (lower case) of what the system reads back as its own: take information files,
// take streams, node configurations, databases, and the configuration documents and start-up
// scripts that configure it.
constexpr std::array<std::string_view, 7> kOwnKinds{".vtake", ".vstream", ".vnode", ".db",
                                                    ".json",  ".xml",     ".lua"};

// Every link followed; a file that does not exist yet (a dangling link included, which the
// rename into place replaces) is its folder's real path and its own name.
fs::path real_path(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (!ec) {
        return real;
    }
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    real = fs::canonical(folder, ec);
    return ec ? path.lexically_normal() : real / path.filename();
}

bool is_own_kind(const fs::path& path) {
    const std::string extension = lower_case(to_string(path.extension()));
    for (const std::string_view kind : kOwnKinds) {
        if (extension == kind) {
            return true;
        }
    }
    return false;
}

// What the takes keep beside their files, whichever take: a stream's copy as recorded and an
// unreadable information file kept aside, each the only copy of what it holds.
bool is_kept_copy(const fs::path& path) {
    const std::string name = to_string(path.filename());
    const std::string_view backup = take::Default::StreamBackupSuffix;
    if (name.size() > backup.size() && name.ends_with(backup)) {
        return true;
    }
    const std::size_t mark = name.rfind(take::Default::DamagedMark);
    if (mark == std::string::npos || mark == 0) {
        return false;
    }
    const std::string_view number =
        std::string_view(name).substr(mark + std::string_view(take::Default::DamagedMark).size());
    return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// The same file: the same real path, or (a hard link) the same file on the disk.
bool same_file(const fs::path& target, const fs::path& real_target, const fs::path& file) {
    if (real_path(file) == real_target) {
        return true;
    }
    std::error_code ec;
    return fs::equivalent(target, file, ec) && !ec;
}

// Why target is one of the kept files, given its real path; empty when it is none.
std::string refusal_as_kept(const fs::path& target, const fs::path& real,
                            const std::vector<kept_file>& kept) {
    for (const kept_file& file : kept) {
        if (file.path.empty()) {
            continue;
        }
        if (same_file(target, real, file.path) ||
            (file.by_name && (target.filename() == file.path.filename() ||
                              real.filename() == file.path.filename()))) {
            return "it is " + file.what;
        }
    }
    return {};
}

bool same_object(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

std::string kept_file_refusal(const fs::path& target, const std::vector<kept_file>& kept) {
    return refusal_as_kept(target, real_path(target), kept);
}

std::string kept_file_refusal(const held_name& target, const std::vector<kept_file>& kept) {
    struct stat folder {};
    const bool placed = target.folder.is_open() && ::fstat(target.folder.get(), &folder) == 0;
    for (const kept_file& file : kept) {
        if (file.path.empty()) {
            continue;
        }
        const bool named = to_string(file.path.filename()) == target.leaf;
        struct stat there {};
        const bool same_file = target.facts && ::stat(file.path.c_str(), &there) == 0 &&
                               same_object(there, *target.facts);
        const fs::path home =
            file.path.parent_path().empty() ? fs::path(".") : file.path.parent_path();
        const bool same_place =
            placed && named && ::stat(home.c_str(), &there) == 0 && same_object(there, folder);
        if ((file.by_name && named) || same_file || same_place) {
            return "it is " + file.what;
        }
    }
    return {};
}

std::string linked_take_file_refusal(const fs::path& target) {
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::symlink) {
        return {};
    }
    const fs::path real = real_path(target);
    const std::string extension = lower_case(to_string(real.extension()));
    const bool take_file = extension == ".vtake" || extension == ".vstream" ||
                           extension == ".vnode" || is_kept_copy(real);
    return take_file ? "it is a link to " + to_string(real) + ", a take's file" : std::string();
}

std::string export_target_refusal(const fs::path& target, const std::vector<kept_file>& kept) {
    const fs::path real = real_path(target);
    if (std::string refusal = refusal_as_kept(target, real, kept); !refusal.empty()) {
        return refusal;
    }
    // The export is renamed over its target: a FIFO, a device or a folder there would be
    // replaced, or the rename would fail once the whole export was written.
    if (const std::string kind = irregular_kind(target); !kind.empty()) {
        return "it is " + kind + ", not a regular file";
    }
    for (const fs::path& name : {target, real}) {
        if (is_kept_copy(name)) {
            return "it is a copy a take keeps";
        }
        if (is_own_kind(name)) {
            return "an export never writes a file of the system's own kind \"" +
                   to_string(name.extension()) + "\"";
        }
    }
    return {};
}

} // namespace QTX::veltra
