/*
 * Owns a descriptor, with -1 as the empty state left by moves, close and release.
 */
#include "foundation/open_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace QTX::veltra {

open_descriptor::~open_descriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

open_descriptor& open_descriptor::operator=(open_descriptor&& other) noexcept {
    if (this != &other) {
        // Takes the old descriptor and closes it at the end of this block.
        open_descriptor dropped(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

open_descriptor open_descriptor::duplicate() const {
    return open_descriptor(fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

bool open_descriptor::close() {
    const int fd = fd_;
    // Cleared before ::close, so the destructor cannot close the number again after it has been
    // reused.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
}

int open_descriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string descriptor_name(const open_descriptor& file) {
    return "/proc/self/fd/" + std::to_string(file.get());
}

} // namespace QTX::veltra
