#pragma once

#include "foundation/open_descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace QTX::http::server {

// A reply body sent from an open file one piece at a time, each piece read when the client has
// taken the one before: a large file costs a connection one piece of memory, never the file.
class file_body {
public:
    static constexpr std::size_t kPieceSize = 64 * 1024;

    // The regular file opened for reading; null when it cannot be.
    static std::shared_ptr<file_body> open(const std::filesystem::path& path);
    // The file of a descriptor already open for reading, so what is sent is the file a caller
    // judged, never one put at its name since; null when it is no regular file.
    static std::shared_ptr<file_body> from(veltra::open_descriptor file);
    file_body(const file_body&) = delete;
    file_body& operator=(const file_body&) = delete;

    // The length announced for the reply: the file's size when it was opened.
    std::uintmax_t size() const { return size_; }
    // Up to `count` bytes from the start of the file, whatever has been sent.
    bool head(std::string& out, std::size_t count) const;
    // The next piece into `piece` (resized to it); false on a read error or when the file ended
    // before its announced size (it shrank while being sent).
    bool next(std::vector<char>& piece);
    bool done() const { return sent_ == size_; }

private:
    file_body(veltra::open_descriptor fd, std::uintmax_t size) : fd_(std::move(fd)), size_(size) {}

    veltra::open_descriptor fd_;
    std::uintmax_t size_;
    std::uintmax_t sent_ = 0;
};

} // namespace QTX::http::server
