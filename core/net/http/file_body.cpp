/*
 * Opens a regular file and fixes its size once, then reads it by absolute offset, so peeking at
 * the start with head never disturbs the pieces next hands out in order. The size bounds every
 * read: bytes appended later are left out, and a file that shrank makes the read fail.
 */
#include "net/http/file_body.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QTX::http::server {

std::shared_ptr<file_body> file_body::open(const std::filesystem::path& path) {
    // A FIFO in the file's place must not hold the thread in open until a writer comes.
    return from(veltra::open_descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)));
}

std::shared_ptr<file_body> file_body::from(veltra::open_descriptor file) {
    struct stat info {};
    if (!file.is_open() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return nullptr;
    }
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    return std::shared_ptr<file_body>(new file_body(std::move(file), size));
}

bool file_body::head(std::string& out, std::size_t count) const {
    // A 10-byte file asked for 64 gives 10 bytes and true; if it has since shrunk to 4, out keeps
    // those 4 and the result is false.
    out.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(count, size_)));
    std::size_t have = 0;
    while (have < out.size()) {
        const auto got =
            ::pread(fd_.get(), out.data() + have, out.size() - have, static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            out.resize(have);
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    return true;
}

bool file_body::next(std::vector<char>& piece) {
    // The cap keeps sent_ from passing size_, so this unsigned subtraction cannot wrap.
    const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(kPieceSize, size_ - sent_));
    piece.resize(want);
    std::size_t have = 0;
    while (have < want) {
        const auto got =
            ::pread(fd_.get(), piece.data() + have, want - have, static_cast<off_t>(sent_ + have));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        have += static_cast<std::size_t>(got);
    }
    // Moves only after a full piece; a failed read leaves the position unchanged.
    sent_ += want;
    return true;
}

} // namespace QTX::http::server
