#include "manager/data_folder_lock.hpp"

#include "foundation/quote.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace QTX::veltra {

namespace {

namespace fs = std::filesystem;

// A process id as text is far shorter.
constexpr std::size_t kPidTextSize = 32;

// The holder's process id as it wrote it; 0 when the file holds none (yet).
long read_holder(int fd) {
    char text[kPidTextSize] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) {
        return 0;
    }
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

// Only the holder writes, and only while it holds the lock: a process that is refused never
// truncates what the holder wrote.
void write_holder(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    }
}

// Only the owner may open the file: flock needs no write access, so anyone who could open it for
// reading could hold the lock and keep the service from its folder.
constexpr mode_t kOwnerOnly = 0600;

// A lock file an earlier version made readable by all is narrowed once it is held; one of another
// owner is left as it is.
void narrow_to_owner(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) == 0 && (facts.st_mode & 07777) != kOwnerOnly) {
        [[maybe_unused]] const int narrowed = ::fchmod(fd, kOwnerOnly);
    }
}

// Why the lock file must not be written: it has other names (hard links), so it may be any file
// of the folder, the user database say, which the holder's process id would replace. Empty when
// it is the lock file alone.
std::string linked_elsewhere(int fd, const fs::path& file) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || facts.st_nlink <= 1) {
        return {};
    }
    std::ostringstream text;
    text << "its lock file " << basic_quote<fs::path>(file) << " has " << facts.st_nlink - 1
         << (facts.st_nlink == 2 ? " other name" : " other names")
         << " (a hard link), it may be another file";
    return text.str();
}

// The file systems that keep no locks answer with one of these.
bool locks_unsupported(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

std::string in_use_text(const fs::path& folder, long pid) {
    std::ostringstream text;
    text << "data folder " << basic_quote<fs::path>(folder) << " is in use by ";
    if (pid == static_cast<long>(::getpid())) {
        text << "another core of this process";
    } else {
        text << "another process";
    }
    if (pid > 0) {
        text << " (pid " << pid << ")";
    }
    return text.str();
}

} // namespace

data_folder_lock::~data_folder_lock() {
    release();
}

data_folder_lock::outcome data_folder_lock::take(const fs::path& folder) {
    why_.clear();
    if (fd_ >= 0 && folder == folder_) {
        return outcome::held;
    }
    const fs::path file = folder / file_name;
    // Neither truncated nor written before the lock is held: the holder's id stays readable.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    if (fd < 0) {
        const int error = errno;
        std::ostringstream text;
        text << "failed to use data folder " << basic_quote<fs::path>(folder) << ", "
             << std::strerror(error);
        why_ = text.str();
        return outcome::failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            why_ = in_use_text(folder, read_holder(fd));
            ::close(fd);
            return outcome::in_use;
        }
        if (locks_unsupported(error)) {
            std::ostringstream text;
            text << "data folder " << basic_quote<fs::path>(folder)
                 << " cannot be locked on its file system (" << std::strerror(error)
                 << "), nothing keeps a second process from using it at the same time";
            why_ = text.str();
            release();
            fd_ = fd;
            folder_ = folder;
            return outcome::unsupported;
        }
        std::ostringstream text;
        text << "failed to lock data folder " << basic_quote<fs::path>(folder) << ", "
             << std::strerror(error);
        why_ = text.str();
        ::close(fd);
        return outcome::failed;
    }
    // Checked once the lock is held, so that a folder another process holds is named as in use;
    // nothing was written to the file yet.
    if (const std::string refusal = linked_elsewhere(fd, file); !refusal.empty()) {
        std::ostringstream text;
        text << "failed to use data folder " << basic_quote<fs::path>(folder) << ", " << refusal;
        why_ = text.str();
        ::close(fd);
        return outcome::failed;
    }
    narrow_to_owner(fd);
    write_holder(fd);
    release();
    fd_ = fd;
    folder_ = folder;
    return outcome::held;
}

void data_folder_lock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    folder_.clear();
}

} // namespace QTX::veltra
