#include "foundation/whole_file.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;
// Names of temporary files tried before giving up on a folder full of stale ones.
constexpr int kTemporaryNameTries = 100;
// Characters of the file's own name kept in its temporary sibling's name.
constexpr std::size_t kTemporaryStemLength = 200;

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
    static std::atomic<unsigned> sequence{0};
    // A name near the file system's limit must still leave room for the suffix.
    const std::string stem = "." + target.filename().string().substr(0, kTemporaryStemLength) +
                             ".tmp-" + std::to_string(::getpid());
    for (int i = 0; i < kTemporaryNameTries; ++i) {
        temporary = target.parent_path() / (stem + "-" + std::to_string(sequence++));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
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
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool file_to_string(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 1 || static_cast<std::uint64_t>(size) > max_whole_file_size || in.fail()) {
        return false;
    }
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), size);
    if (in.fail()) {
        out.clear();
        return false;
    }
    return true;
}

bool string_to_file(const fs::path& path, const std::string& text) {
    if (text.empty()) {
        return false;
    }
    fs::path target = path;
    if (!final_target(target)) {
        return false;
    }
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    if (replacing && !S_ISREG(old.st_mode)) {
        // Renaming over a device, a pipe or a folder would replace the object itself.
        return false;
    }
    fs::path temporary;
    const int fd = create_sibling(target, temporary);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    if (replacing) {
        // The new file takes the place of the old one, access rights included.
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        if (ok && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only a privileged process may give a file away; the rights above still hold.
        }
    }
    ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    sync_folder(target.parent_path());
    return true;
}

} // namespace QTX::veltra
