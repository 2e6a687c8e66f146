/*
 * Opens a checked regular file, picks a decoder from its leading bytes and serves reads either
 * from the file stream itself or through a zlib_context that pulls its input from that stream.
 * Whether context_ is set decides the path in reading and seeking. The decoder and the file
 * position must move together, so going back resets both. Closing saves the decoder's error and
 * check result before dropping it, so callers can still ask for them afterwards.
 */
#include "foundation/zlib_ifstream.hpp"

#include "foundation/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace QTX::compress {

namespace {

// The header zlib writes at its default level; other levels' headers are read as plain bytes.
constexpr unsigned char kZlibMagic[2] = {0x78, 0x9C};
constexpr unsigned char kGzipMagic[2] = {0x1F, 0x8B};

zlib_mode mode_of(const char (&head)[2]) {
    // Plain char may be signed: 0x9C would then compare as -100 and never equal 156, hence the
    // casts.
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    if (b0 == kZlibMagic[0] && b1 == kZlibMagic[1]) {
        return zlib_mode::zlib;
    }
    if (b0 == kGzipMagic[0] && b1 == kGzipMagic[1]) {
        return zlib_mode::gzip;
    }
    return zlib_mode::none;
}

} // namespace

zlib_ifstream::zlib_ifstream(const std::string& path, std::ios_base::openmode open_mode) {
    open(path, open_mode);
}

zlib_ifstream::~zlib_ifstream() {
    close();
}

void zlib_ifstream::open(const std::string& path, std::ios_base::openmode open_mode) {
    if (is_open()) {
        return;
    }
    error_.clear();
    check_failed_ = false;
    // Only a regular file is read, and the stream opens the very file that was checked: its
    // descriptor's name, not the path again, which someone may have changed in between.
    const int fd = veltra::open_regular_file(path, error_);
    if (fd < 0) {
        return;
    }
    errno = 0;
    file_.open("/proc/self/fd/" + std::to_string(fd), open_mode | std::ios_base::in);
    // Saved before the descriptor is closed, since that call may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!file_.is_open()) {
        error_ = error != 0 ? std::strerror(error) : "the file cannot be opened";
        return;
    }
    detect_format();
}

void zlib_ifstream::detect_format() {
    char head[2] = {};
    if (!file_.read(head, sizeof head)) {
        error_ = "the file holds less than two bytes";
        file_.close();
        return;
    }
    const zlib_mode mode = mode_of(head);
    // Inflate reads the header again, and plain content is read from its first byte.
    file_.seekg(0);
    if (mode == zlib_mode::none) {
        // Plain content needs no context; a failed seek back closes the file, because reads would
        // otherwise start at the third byte.
        if (!file_) {
            file_.close();
        }
        return;
    }
    // An input file always decompresses, whatever open mode its caller passed.
    context_ = std::make_unique<zlib_context>(mode, std::ios_base::in, kZlibBufferSize);
    if (!context_->is_open()) {
        close();
    }
}

void zlib_ifstream::close() {
    if (context_) {
        check_failed_ = context_->check_failed();
        // A cause already recorded wins over the context's.
        if (error_.empty()) {
            error_ = context_->error();
        }
    }
    context_.reset();
    if (file_.is_open()) {
        file_.close();
    }
}

bool zlib_ifstream::read(char* destination, std::int64_t length) {
    if (destination == nullptr || length < 1 || !is_open()) {
        return false;
    }
    if (context_) {
        if (!context_->read(&file_, destination, length)) {
            close();
            return false;
        }
        // The read succeeded, yet the trailer was wrong: the cause is recorded now, while the
        // bytes still go to the caller.
        if (context_->check_failed() && error_.empty()) {
            error_ = context_->error();
        }
        return true;
    }
    // A short plain read leaves the file open, but its fail state makes later reads fail until
    // rewind or seekg clears it.
    file_.read(destination, static_cast<std::streamsize>(length));
    if (file_.fail()) {
        return fail(file_.bad() ? "the file cannot be read" : "the file ends");
    }
    return true;
}

bool zlib_ifstream::fail(std::string reason) {
    error_ = std::move(reason);
    return false;
}

void zlib_ifstream::rewind() {
    if (!is_open()) {
        return;
    }
    if (context_ && !context_->reset()) {
        close();
    }
    if (is_open()) {
        error_.clear();
        check_failed_ = false;
        // Decoding to the end usually leaves eof and fail bits set, and seekg does nothing on a
        // failed stream.
        file_.clear();
        file_.seekg(0);
    }
}

void zlib_ifstream::seekg(std::int64_t position) {
    if (!is_open()) {
        return;
    }
    if (!context_) {
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(position));
        return;
    }
    rewind();
    if (position <= 0) {
        return;
    }
    // Skipped bytes are decoded into this buffer and dropped: position 600000 takes pieces of
    // 262144, 262144 and 75712.
    std::vector<char> scratch(
        static_cast<std::size_t>(std::min<std::int64_t>(position, kZlibBufferSize)));
    auto remaining = position;
    while (remaining > 0) {
        const auto piece = std::min<std::int64_t>(remaining, kZlibBufferSize);
        // Also ends the skip when the rewind closed the file.
        if (!read(scratch.data(), piece)) {
            return;
        }
        remaining -= piece;
    }
}

} // namespace QTX::compress
