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

    void open(const std::string& path, std::ios_base::openmode open_mode);
    bool is_open() const { return file_.is_open(); }
    void close();

    // True when exactly `length` bytes were delivered.
    bool read(char* destination, std::int64_t length);
    void rewind();
    // Compressed content is rewound and read forward, so the cost grows with the position.
    void seekg(std::int64_t position);

private:
    void detect_format();

    std::unique_ptr<zlib_context> context_;
    std::ifstream file_;
};

} // namespace QTX::compress
