#pragma once

// An export file written in pieces: the lines gather in a buffer that goes to the file whenever
// about a megabyte has gathered, and once more at the end, so a long take costs neither a write
// per line nor its whole text in memory.

#include "takes/export/exporter_data.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace QTX::veltra::exporter {

class chunked_file {
public:
    chunked_file() = default;
    chunked_file(const chunked_file&) = delete;
    chunked_file& operator=(const chunked_file&) = delete;
    ~chunked_file() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Opens the export's file, data.output_path. Where the engine made the file and named it
    // (output_device, output_inode), the name is opened again without following a link and
    // without creating or emptying anything, and only that very file is taken: whatever someone
    // put at its name in between (a link, a FIFO, another file) is refused. Otherwise the file is
    // created or emptied. False (errno set) when it cannot be opened; never waits on a FIFO.
    bool open(const exporter_data& data) {
        const char* path = data.output_path.c_str();
        const bool made = data.output_inode != 0;
        const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        fd_ =
            made ? ::open(path, flags | O_NOFOLLOW) : ::open(path, flags | O_CREAT | O_TRUNC, 0666);
        if (fd_ < 0) {
            return false;
        }
        struct stat facts {};
        bool ok = ::fstat(fd_, &facts) == 0;
        if (ok && (!S_ISREG(facts.st_mode) ||
                   (made && (static_cast<std::uint64_t>(facts.st_dev) != data.output_device ||
                             static_cast<std::uint64_t>(facts.st_ino) != data.output_inode)))) {
            errno = EEXIST;
            ok = false;
        }
        const int mode = ok ? ::fcntl(fd_, F_GETFL) : -1;
        ok = ok && mode >= 0 && ::fcntl(fd_, F_SETFL, mode & ~O_NONBLOCK) == 0;
        // The engine's file is ours alone and empty; emptied once more all the same.
        ok = ok && (!made || ::ftruncate(fd_, 0) == 0);
        if (!ok) {
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            errno = error;
        }
        return ok;
    }

    // The buffer lines are appended to.
    std::string& text() { return chunk_; }

    // Called after each line: hands the buffer to the file once it holds a piece's worth.
    void line_done() {
        if (chunk_.size() >= kChunkBytes) {
            flush();
        }
    }

    // Writes the buffer; the first failure is kept (see finish) and nothing more is written.
    void flush() {
        const char* data = chunk_.data();
        std::size_t left = error_ == 0 && fd_ >= 0 ? chunk_.size() : 0;
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                error_ = written < 0 ? errno : EIO;
                break;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        chunk_.clear();
    }

    // Writes what is left and closes; true when every write reached the file. On failure errno
    // holds the cause (a full disk's ENOSPC, a size limit's EFBIG), for the engine to name.
    bool finish() {
        flush();
        if (fd_ < 0 && error_ == 0) {
            error_ = EBADF;
        }
        if (fd_ >= 0 && ::close(fd_) != 0 && error_ == 0) {
            error_ = errno;
        }
        fd_ = -1;
        if (error_ != 0) {
            errno = error_;
            return false;
        }
        return true;
    }

private:
    static constexpr std::size_t kChunkBytes = 1 << 20;

    int fd_ = -1;
    int error_ = 0;
    std::string chunk_;
};

} // namespace QTX::veltra::exporter
