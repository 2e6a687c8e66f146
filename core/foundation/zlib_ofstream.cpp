#include "foundation/zlib_ofstream.hpp"

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <unistd.h>

namespace QTX::compress {

zlib_ofstream::zlib_ofstream(const std::string& path, std::ios_base::openmode open_mode) {
    open(path, open_mode);
}

zlib_ofstream::~zlib_ofstream() {
    close();
}

void zlib_ofstream::open(const std::string& path, std::ios_base::openmode open_mode) {
    if (is_open()) {
        return;
    }
    error_ = 0;
    auto buffer = std::make_unique<std::filebuf>();
    if (buffer->open(path, open_mode | std::ios_base::out) == nullptr) {
        return;
    }
    buffer_ = std::move(buffer);
    start();
}

void zlib_ofstream::open(veltra::open_descriptor file) {
    if (is_open() || !file.is_open()) {
        return;
    }
    error_ = 0;
    const int fd = file.get();
    // The buffer owns the descriptor from here on and closes it with itself.
    auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios_base::out |
                                                                           std::ios_base::binary);
    if (!buffer->is_open()) {
        return;
    }
    static_cast<void>(file.release());
    buffer_ = std::move(buffer);
    start();
}

void zlib_ofstream::start() {
    file_.rdbuf(buffer_.get());
    file_.clear();
    if (mode_ == zlib_mode::none) {
        return;
    }
    // An output file always compresses, whatever open mode its caller passed.
    context_ = std::make_unique<zlib_context>(mode_, std::ios_base::out, kZlibBufferSize);
    if (!context_->is_open()) {
        context_.reset();
        buffer_->close();
        buffer_.reset();
        file_.rdbuf(nullptr);
    }
}

bool zlib_ofstream::write(const char* data, std::int64_t length) {
    if (data == nullptr || length < 1 || !is_open()) {
        return false;
    }
    errno = 0;
    if (!context_) {
        file_.write(data, static_cast<std::streamsize>(length));
        return !file_.fail() || failed();
    }
    if (!context_->write(&file_, data, length)) {
        failed();
        close();
        return false;
    }
    return true;
}

bool zlib_ofstream::sync() {
    if (!is_open()) {
        return false;
    }
    errno = 0;
    if (context_ && !context_->sync(&file_)) {
        failed();
        close();
        return false;
    }
    file_.flush();
    return !file_.fail() || failed();
}

// The file stream keeps no error number of its own: the one the failing system call left is
// taken at once, before another call can replace it.
bool zlib_ofstream::failed() {
    if (error_ == 0) {
        error_ = errno;
    }
    return false;
}

bool zlib_ofstream::close() {
    bool ok = true;
    errno = 0;
    if (context_) {
        // A stream that already has an error gets no end: it is reported as failed instead.
        ok = !file_.fail() && context_->is_open() && context_->flush(&file_);
        context_.reset();
    }
    if (buffer_) {
        ok = !file_.fail() && ok;
        // Buffered bytes reach the file only here, so a full disk shows up at this point.
        ok = buffer_->close() != nullptr && ok;
        buffer_.reset();
        file_.rdbuf(nullptr);
    }
    return ok || failed();
}

} // namespace QTX::compress
