#include "foundation/regular_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QTX::veltra {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return "";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "no regular file";
}

} // namespace

std::string irregular_refusal(mode_t mode) {
    return std::string("the file is ") + kind_of(mode) + ", not a regular file";
}

int open_regular_file(const std::filesystem::path& path, std::string& error) {
    // Opening a device may already act on it (a serial port's control lines, a tape's rewind), so
    // what is known to be no regular file is refused without being opened at all.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        error = irregular_refusal(before.st_mode);
        return -1;
    }
    // Without O_NONBLOCK the open itself of a FIFO waits for a writer, and of some devices for
    // the device; no controlling terminal is taken either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(facts.st_mode)) {
        error = irregular_refusal(facts.st_mode);
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string irregular_kind(const std::filesystem::path& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) {
        return {};
    }
    return kind_of(facts.st_mode);
}

std::string irregular_kind(mode_t mode) {
    return kind_of(mode);
}

} // namespace QTX::veltra
