#pragma once

// An export file written in pieces: the lines gather in a buffer that goes to the file whenever
// about a megabyte has gathered, and once more at the end, so a long take costs neither a write
// per line nor its whole text in memory.

#include <cstddef>
#include <fstream>
#include <string>

namespace QTX::veltra::exporter {

class chunked_file {
public:
    // Creates or empties the file; false when it cannot be opened.
    bool open(const std::string& path) {
        file_.open(path, std::ios::binary | std::ios::trunc);
        return file_.is_open();
    }

    // The buffer lines are appended to.
    std::string& text() { return chunk_; }

    // Called after each line: hands the buffer to the file once it holds a piece's worth.
    void line_done() {
        if (chunk_.size() >= kChunkBytes) {
            flush();
        }
    }

    void flush() {
        file_.write(chunk_.data(), static_cast<std::streamsize>(chunk_.size()));
        chunk_.clear();
    }

    // Writes what is left and closes; true when every write reached the file.
    bool finish() {
        flush();
        file_.close();
        return !file_.fail();
    }

private:
    static constexpr std::size_t kChunkBytes = 1 << 20;

    std::ofstream file_;
    std::string chunk_;
};

} // namespace QTX::veltra::exporter
