#include "foundation/whole_file.hpp"

#include "foundation/folder_walk.hpp"
#include "foundation/regular_file.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <unordered_set>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;
// Names of temporary files tried before giving up on a folder full of stale ones.
constexpr int kTemporaryNameTries = 100;
// Characters of the file's own name kept in its temporary sibling's name.
constexpr std::size_t kTemporaryStemLength = 200;
constexpr std::string_view kTemporaryMark = ".tmp-";

// The names of the temporary files this process has handed out and not yet seen renamed or
// removed. A name carries the process id and a number new in this process, so the bare name tells
// one of ours from any other: a file bearing our process id that is not listed here was left by an
// earlier process that had the same id (a container's first process, or an id the system reused).
class held_temporaries {
public:
    void hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_.insert(name);
    }
    void release(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_.erase(name);
    }
    bool holds(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return names_.contains(name);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> names_;
};

held_temporaries& held() {
    static held_temporaries names;
    return names;
}

// The file a write to path lands in: symbolic links followed, also one whose target does not
// exist yet, so a linked document stays linked and is replaced where it really lives.
bool final_target(fs::path& path) {
    for (int i = 0; i < kMaxLinks; ++i) {
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() != fs::file_type::symlink) {
            return true;
        }
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) {
            return false;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return false;
}

// A new, empty file beside target that no one else has opened; -1 when none can be made.
int create_sibling(const fs::path& target, fs::path& temporary) {
    for (int i = 0; i < kTemporaryNameTries; ++i) {
        temporary = temporary_sibling_name(target);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return fd;
        }
        const int error = errno;
        release_temporary(temporary);
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    return -1;
}

// The process id in a temporary file's name ".NAME.tmp-PID-N"; 0 for any other name.
pid_t temporary_owner(std::string_view name) {
    const std::size_t mark = name.rfind(kTemporaryMark);
    if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) {
        return 0;
    }
    const std::string_view rest = name.substr(mark + kTemporaryMark.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) {
        return 0;
    }
    pid_t pid = 0;
    const auto [pid_end, pid_ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    unsigned long sequence = 0;
    const char* last = rest.data() + rest.size();
    const auto [seq_end, seq_ec] = std::from_chars(rest.data() + dash + 1, last, sequence);
    if (pid_ec != std::errc() || pid_end != rest.data() + dash || seq_ec != std::errc() ||
        seq_end != last || pid <= 0) {
        return 0;
    }
    return pid;
}

// A temporary file no writer will finish: one bearing our process id that this process does not
// hold, or one of a process the system does not know (one of another user still runs).
bool is_leftover(const std::string& name, pid_t owner) {
    if (owner == ::getpid()) {
        return !held().holds(name);
    }
    return ::kill(owner, 0) != 0 && errno == ESRCH;
}

bool write_all(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// Makes the rename itself survive a power cut; a folder that cannot be synced changes nothing
// about the file, which is already whole.
void sync_folder(const fs::path& folder) {
    ::QTX::veltra::sync_folder(open_descriptor(
        ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
}

// Reads the whole regular file of an open descriptor, closing it.
bool read_whole(open_descriptor fd, std::string& out, std::string& why) {
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0) {
        why = std::strerror(errno);
    } else if (facts.st_size < 1) {
        why = "the file is empty";
    } else if (static_cast<std::uint64_t>(facts.st_size) > max_whole_file_size) {
        why = "the file is larger than " + std::to_string(max_whole_file_size) + " bytes";
    }
    if (!why.empty()) {
        return false;
    }
    out.resize(static_cast<std::size_t>(facts.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = std::strerror(errno);
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got != out.size()) {
        if (why.empty()) {
            why = "the file was cut short while it was read";
        }
        out.clear();
        return false;
    }
    return true;
}

} // namespace

bool file_to_string(const fs::path& path, std::string& out) {
    std::string why;
    return file_to_string(path, out, why);
}

bool file_to_string(const fs::path& path, std::string& out, std::string& why) {
    const int fd = open_regular_file(path, why);
    return fd >= 0 && read_whole(open_descriptor(fd), out, why);
}

fs::path temporary_sibling_name(const fs::path& target) {
    // A name that can be guessed can be taken first: another user of a folder all may write
    // (an export folder) could make every export fail with names made ahead of it.
    std::uint64_t number = 0;
    if (::getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) {
        static std::atomic<std::uint64_t> sequence{0};
        number = sequence++;
    }
    // A name near the file system's limit must still leave room for the suffix.
    const std::string name = "." + target.filename().string().substr(0, kTemporaryStemLength) +
                             std::string(kTemporaryMark) + std::to_string(::getpid()) + "-" +
                             std::to_string(number);
    // Held before the file exists, so a clean-up never sees it unheld while it is being written.
    held().hold(name);
    return target.parent_path() / name;
}

void release_temporary(const fs::path& temporary) {
    held().release(temporary.filename().string());
}

bool make_temporary_sibling(const fs::path& target, fs::path& temporary) {
    file_identity made;
    return make_temporary_sibling(target, temporary, made);
}

bool make_temporary_sibling(const fs::path& target, fs::path& temporary, file_identity& made) {
    const int fd = create_sibling(target, temporary);
    if (fd < 0) {
        return false;
    }
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        release_temporary(temporary);
        errno = error;
        return false;
    }
    made.device = static_cast<std::uint64_t>(facts.st_dev);
    made.inode = static_cast<std::uint64_t>(facts.st_ino);
    ::close(fd);
    return true;
}

bool is_file(const fs::path& path, const file_identity& identity) {
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
           static_cast<std::uint64_t>(facts.st_dev) == identity.device &&
           static_cast<std::uint64_t>(facts.st_ino) == identity.inode;
}

bool rename_whole(const fs::path& temporary, const fs::path& target) {
    // Someone who can write the folder may have put a FIFO at the name: opened without waiting
    // for a writer, and only a regular file is synced and moved.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat facts {};
    const bool known = ::fstat(fd, &facts) == 0;
    if (!known || !S_ISREG(facts.st_mode)) {
        const int error = known ? EINVAL : errno;
        ::close(fd);
        errno = error;
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!synced) {
        errno = error;
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return false;
    }
    release_temporary(temporary);
    sync_folder(target.parent_path());
    return true;
}

void remove_stale_temporaries(const fs::path& folder) {
    remove_stale_temporaries(open_descriptor(
        ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
}

void remove_stale_temporaries(const open_descriptor& folder) {
    const int listed = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return;
    }
    DIR* entries = ::fdopendir(listed);
    if (entries == nullptr) {
        ::close(listed);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        const pid_t owner = temporary_owner(name);
        struct stat facts {};
        // Only our own user's files: another user's file that happens to match the pattern is
        // not ours to judge, whatever process its name points at.
        if (owner != 0 && ::fstatat(listed, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(facts.st_mode) && facts.st_uid == ::geteuid() && is_leftover(name, owner)) {
            ::unlinkat(listed, name.c_str(), 0);
        }
    }
    ::closedir(entries);
}

static bool write_whole(const fs::path& path, const std::string& text,
                        std::optional<mode_t> new_file_mode, std::string& why) {
    if (text.empty()) {
        why = "there is nothing to write";
        return false;
    }
    fs::path target = path;
    if (!final_target(target)) {
        why = std::strerror(ELOOP);
        return false;
    }
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    if (replacing && !S_ISREG(old.st_mode)) {
        // Renaming over a device, a pipe or a folder would replace the object itself.
        why = irregular_refusal(old.st_mode);
        errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    remove_stale_temporaries(target.parent_path());
    fs::path temporary;
    const int fd = create_sibling(target, temporary);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    bool ok = true;
    if (replacing) {
        // The new file takes the place of the old one, access rights included.
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        if (ok && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only a privileged process may give a file away; the rights above still hold.
        }
    } else if (new_file_mode) {
        ok = ::fchmod(fd, *new_file_mode) == 0;
    }
    ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlink(temporary.c_str());
        release_temporary(temporary);
        why = std::strerror(error);
        errno = error;
        return false;
    }
    release_temporary(temporary);
    sync_folder(target.parent_path());
    return true;
}

bool string_to_file(const fs::path& path, const std::string& text) {
    std::string why;
    return write_whole(path, text, std::nullopt, why);
}

bool string_to_file(const fs::path& path, const std::string& text, std::string& why) {
    return write_whole(path, text, std::nullopt, why);
}

bool string_to_file(const fs::path& path, const std::string& text, mode_t new_file_mode) {
    std::string why;
    return write_whole(path, text, new_file_mode, why);
}

void sync_folder(const open_descriptor& folder) {
    const int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

open_descriptor open_held(const held_name& name, int flags, std::string& why) {
    if (!name.facts) {
        why = std::strerror(ENOENT);
        return open_descriptor();
    }
    // Emptied only once it is known to be the file walked: the open itself must not empty a
    // file swapped in at the name.
    const int opening = flags & ~O_TRUNC;
    open_descriptor opened(
        name.leaf.empty() ? ::openat(name.object.get(), ".", opening | O_CLOEXEC)
                          : ::openat(name.folder.get(), name.leaf.c_str(),
                                     opening | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.is_open()) {
        why = errno == ELOOP ? "the file was replaced by a link while it was opened"
                             : std::strerror(errno);
        return opened;
    }
    struct stat facts {};
    if (::fstat(opened.get(), &facts) != 0) {
        why = std::strerror(errno);
        return open_descriptor();
    }
    if (facts.st_dev != name.facts->st_dev || facts.st_ino != name.facts->st_ino) {
        why = "the file was replaced while it was opened";
        return open_descriptor();
    }
    if ((flags & O_TRUNC) != 0 && S_ISREG(facts.st_mode) && ::ftruncate(opened.get(), 0) != 0) {
        why = std::strerror(errno);
        return open_descriptor();
    }
    if ((flags & O_NONBLOCK) == 0) {
        ::fcntl(opened.get(), F_SETFL, ::fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
    }
    return opened;
}

bool file_to_string(const held_name& name, std::string& out, std::string& why) {
    if (name.facts && !S_ISREG(name.facts->st_mode)) {
        why = irregular_refusal(name.facts->st_mode);
        return false;
    }
    open_descriptor fd = open_held(name, O_RDONLY, why);
    return fd.is_open() && read_whole(std::move(fd), out, why);
}

bool string_to_file(const held_name& name, const std::string& text, std::string& why,
                    std::optional<mode_t> new_file_mode) {
    if (text.empty()) {
        why = "there is nothing to write";
        return false;
    }
    if (name.leaf.empty()) {
        why = std::strerror(EISDIR);
        errno = EISDIR;
        return false;
    }
    if (name.facts && !S_ISREG(name.facts->st_mode)) {
        // Renaming over a device, a pipe or a folder would replace the object itself.
        why = irregular_refusal(name.facts->st_mode);
        errno = S_ISDIR(name.facts->st_mode) ? EISDIR : EINVAL;
        return false;
    }
    remove_stale_temporaries(name.folder);
    std::string temporary;
    open_descriptor made = make_temporary_sibling(name, temporary);
    if (!made.is_open()) {
        why = std::strerror(errno);
        return false;
    }
    const int fd = made.get();
    bool ok = true;
    if (name.facts) {
        // The new file takes the place of the old one, access rights included.
        ok = ::fchmod(fd, name.facts->st_mode & 07777) == 0;
        if (ok && ::fchown(fd, name.facts->st_uid, name.facts->st_gid) != 0) {
            // Only a privileged process may give a file away; the rights above still hold.
        }
    } else if (new_file_mode) {
        ok = ::fchmod(fd, *new_file_mode) == 0;
    }
    ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
    ok = made.close() && ok;
    ok = ok && ::renameat(name.folder.get(), temporary.c_str(), name.folder.get(),
                          name.leaf.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlinkat(name.folder.get(), temporary.c_str(), 0);
        release_temporary(temporary);
        why = std::strerror(error);
        errno = error;
        return false;
    }
    release_temporary(temporary);
    sync_folder(name.folder);
    return true;
}

open_descriptor make_temporary_sibling(const held_name& target, std::string& temporary) {
    for (int i = 0; i < kTemporaryNameTries; ++i) {
        temporary = temporary_sibling_name(fs::path(target.leaf)).string();
        open_descriptor made(::openat(target.folder.get(), temporary.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (made.is_open()) {
            return made;
        }
        const int error = errno;
        release_temporary(temporary);
        if (error != EEXIST) {
            errno = error;
            return made;
        }
    }
    errno = EEXIST;
    return open_descriptor();
}

bool is_file(const open_descriptor& folder, const std::string& name,
             const file_identity& identity) {
    struct stat facts {};
    return ::fstatat(folder.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(facts.st_mode) && static_cast<std::uint64_t>(facts.st_dev) == identity.device &&
           static_cast<std::uint64_t>(facts.st_ino) == identity.inode;
}

bool rename_whole(const open_descriptor& folder, const std::string& temporary,
                  const std::string& target) {
    // Opened without waiting on a FIFO put at the name: only a regular file is synced and moved.
    const open_descriptor file(
        ::openat(folder.get(), temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open()) {
        return false;
    }
    struct stat facts {};
    if (::fstat(file.get(), &facts) != 0) {
        return false;
    }
    if (!S_ISREG(facts.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (::fsync(file.get()) != 0 ||
        ::renameat(folder.get(), temporary.c_str(), folder.get(), target.c_str()) != 0) {
        return false;
    }
    release_temporary(temporary);
    sync_folder(folder);
    return true;
}

} // namespace QTX::veltra
