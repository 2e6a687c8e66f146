/*
 * Reaches a take's files through a descriptor of the take's folder instead of by full path. The
 * file operations share walk, which gets the folder from folder_of, has walk_below resolve the
 * relative name and returns the last part's folder, its leaf and what stood there. The system
 * calls made here then act on that folder and leaf, so the path is not resolved a second time.
 * Causes of failure go to `why`, except that file_facts drops them.
 */
#include "takes/info/take_held_files.hpp"

#include "foundation/regular_file.hpp"
#include "foundation/whole_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace QTX::veltra::take {

namespace {

// A take's file is made with the rights the recording always gave it.
constexpr mode_t kTakeFileMode = 0644;

std::optional<held_name> walk(const info& record, const fs::path& relative, std::string& why,
                              bool follow_last) {
    const open_descriptor folder = folder_of(record, why);
    if (!folder.is_open()) {
        return std::nullopt;
    }
    const std::string shown = record.working.string();
    walk_options options;
    options.shown = shown;
    options.follow_last = follow_last;
    return walk_below(folder, relative.string(), options, why);
}

} // namespace

open_descriptor folder_of(const info& record, std::string& why) {
    // A duplicate is handed out so that closing it after one use leaves the record's own
    // descriptor, shared with its copies, open.
    if (record.folder) {
        open_descriptor copy = record.folder->duplicate();
        if (!copy.is_open()) {
            why = std::strerror(errno);
        }
        return copy;
    }
    std::string refusal;
    open_descriptor opened = open_start_folder(record.working.string(), refusal);
    if (!opened.is_open()) {
        // The lines name the file already: the system's words say why.
        why = std::strerror(errno);
    }
    return opened;
}

// The record changes only on success, and a second call does nothing. Copies of the record made
// before the first call do not gain the folder.
bool hold_folder(info& record, std::string& why) {
    if (record.folder) {
        return true;
    }
    open_descriptor folder = folder_of(record, why);
    if (!folder.is_open()) {
        return false;
    }
    record.folder = std::make_shared<const open_descriptor>(std::move(folder));
    return true;
}

std::optional<held_name> reach_file(const info& record, const fs::path& relative, std::string& why,
                                    bool follow_last) {
    return walk(record, relative, why, follow_last);
}

open_descriptor open_file(const info& record, const fs::path& relative, std::string& why) {
    const auto file = walk(record, relative, why, true);
    if (!file) {
        return open_descriptor();
    }
    // The type is judged from the walk's facts before the open, because opening a pipe for reading
    // could wait for a writer.
    if (file->facts && !S_ISREG(file->facts->st_mode)) {
        why = irregular_refusal(file->facts->st_mode);
        return open_descriptor();
    }
    return open_held(*file, O_RDONLY, why);
}

open_descriptor create_file(const info& record, const fs::path& relative, std::string& why) {
    const auto file = walk(record, relative, why, false);
    if (!file) {
        // A zero errno tells the caller that the walk failed, not the open, so an old value is not
        // taken for the cause.
        errno = 0;
        return open_descriptor();
    }
    if (file->leaf.empty()) {
        why = std::strerror(EISDIR);
        return open_descriptor();
    }
    // O_EXCL with O_NOFOLLOW: a file or a link, even a dangling one, put at the name after the
    // walk makes the open fail rather than be followed.
    open_descriptor made(::openat(file->folder.get(), file->leaf.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  kTakeFileMode));
    if (!made.is_open()) {
        // Building the text may change errno, so it is saved first and put back for the caller.
        const int error = errno;
        why = std::strerror(error);
        errno = error;
    }
    return made;
}

std::optional<struct stat> file_facts(const info& record, const fs::path& relative) {
    std::string why;
    const auto file = walk(record, relative, why, false);
    return file ? file->facts : std::nullopt;
}

bool rename_file(const info& record, const fs::path& from, const fs::path& to, std::string& why) {
    // Both names are walked before anything changes, and the target only after the source, so
    // `why` keeps the first cause. A missing target is fine; a missing source is ENOENT.
    const auto source = walk(record, from, why, false);
    const auto target = source ? walk(record, to, why, false) : std::nullopt;
    if (!target) {
        return false;
    }
    if (!source->facts) {
        why = std::strerror(ENOENT);
        return false;
    }
    if (::renameat(source->folder.get(), source->leaf.c_str(), target->folder.get(),
                   target->leaf.c_str()) != 0) {
        why = std::strerror(errno);
        return false;
    }
    sync_folder(target->folder);
    return true;
}

bool remove_file(const info& record, const fs::path& relative, std::string& why) {
    const auto file = walk(record, relative, why, false);
    if (!file) {
        return false;
    }
    // A name where nothing stands counts as removed. With flags of 0 unlinkat refuses a directory.
    if (file->facts && ::unlinkat(file->folder.get(), file->leaf.c_str(), 0) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace QTX::veltra::take
