#pragma once

#include "foundation/zlib_context.hpp"

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace QTX::compress {

// An input file that reads plain bytes, a zlib stream or a gzip stream, told apart by the first
// two bytes. Every failure of a compressed read closes the file.
class zlib_ifstream {
public:
    zlib_ifstream() = default;
    zlib_ifstream(const std::string& path, std::ios_base::openmode open_mode);
    ~zlib_ifstream();
    zlib_ifstream(const zlib_ifstream&) = delete;
    zlib_ifstream& operator=(const zlib_ifstream&) = delete;

    // Opens only a regular file, without ever waiting: a FIFO or a device at path is refused
    // (closed, with the cause in error()).
    void open(const std::string& path, std::ios_base::openmode open_mode);
    bool is_open() const { return file_.is_open(); }
    void close();

    // True when exactly `length` bytes were delivered.
    bool read(char* destination, std::int64_t length);
    // Why the last read failed, or why a compressed stream's check failed after the bytes before
    // it were delivered; empty while nothing went wrong. Kept after the file closes.
    const std::string& error() const { return error_; }
    // A compressed stream's trailer check failed; reads before it may have succeeded.
    bool check_failed() const { return context_ ? context_->check_failed() : check_failed_; }
    void rewind();
    // Compressed content is rewound and read forward, so the cost grows with the position.
    void seekg(std::int64_t position);

private:
    void detect_format();
    bool fail(std::string reason);

    std::unique_ptr<zlib_context> context_;
    std::ifstream file_;
    std::string error_;
    bool check_failed_ = false;
};

} // namespace QTX::compress
