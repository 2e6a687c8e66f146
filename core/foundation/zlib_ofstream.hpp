#pragma once

#include "foundation/open_descriptor.hpp"
#include "foundation/zlib_context.hpp"

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace QTX::compress {

// An output file that writes plain bytes, a zlib stream or a gzip stream (the default).
class zlib_ofstream {
public:
    zlib_ofstream() = default;
    zlib_ofstream(const std::string& path, std::ios_base::openmode open_mode);
    ~zlib_ofstream();
    zlib_ofstream(const zlib_ofstream&) = delete;
    zlib_ofstream& operator=(const zlib_ofstream&) = delete;

    // Takes effect at the next open.
    void set_mode(zlib_mode mode) { mode_ = mode; }
    void open(const std::string& path, std::ios_base::openmode open_mode);
    // Writes through a file already open for writing (made in a folder held open, so that its
    // name is never walked again); the descriptor is closed with the stream, also when the open
    // fails.
    void open(veltra::open_descriptor file);
    bool is_open() const { return buffer_ != nullptr && buffer_->is_open(); }
    bool write(const char* data, std::int64_t length);
    // Hands every byte written so far to the file (a compressed stream on a byte boundary that a
    // reader decodes up to here), so that it survives the end of the process.
    bool sync();
    // Finishes a compressed stream and closes the file; false when any byte may not have
    // reached the file.
    bool close();
    // The system's error number of the first write that failed (0 when none failed or the system
    // gave none).
    int error() const { return error_; }

private:
    bool failed();
    // Puts the compression in front of the freshly opened buffer.
    void start();

    std::unique_ptr<zlib_context> context_;
    std::unique_ptr<std::filebuf> buffer_;
    std::ostream file_{nullptr};
    zlib_mode mode_ = zlib_mode::gzip;
    int error_ = 0;
};

} // namespace QTX::compress
