#include "foundation/zlib_context.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <zlib.h>

namespace QTX::compress {

namespace {

constexpr int kDefaultLevel = Z_DEFAULT_COMPRESSION;
constexpr int kDeflateMethod = Z_DEFLATED;
// 15 window bits plus 16 for the gzip wrapper instead of the zlib one.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
constexpr int kDefaultStrategy = Z_DEFAULT_STRATEGY;

// zlib counts in uInt; a larger request is handed over in pieces of this size.
constexpr std::size_t kMaxPiece = UINT_MAX;

// Inflate's words for a trailer whose checksum or length does not match what was decoded: the
// data before it came out of the decoder whole, only its check failed.
bool is_check_failure(const char* message) {
    return message != nullptr && (std::strcmp(message, "incorrect data check") == 0 ||
                                  std::strcmp(message, "incorrect length check") == 0);
}

std::string inflate_failure(const z_stream& stream, int rc) {
    if (stream.msg != nullptr) {
        return stream.msg;
    }
    return rc == Z_MEM_ERROR ? "out of memory" : "damaged compressed data";
}

} // namespace

void zlib_context::stream_deleter::operator()(z_stream_s* stream) const {
    delete stream;
}

zlib_context::zlib_context(zlib_mode mode, std::ios_base::openmode open_mode,
                           std::uint64_t buffer_size)
    : compress_((open_mode & std::ios_base::out) != 0), buffer_size_(buffer_size) {
    open(mode);
}

zlib_context::~zlib_context() {
    close();
}

void zlib_context::open(zlib_mode mode) {
    if (mode == zlib_mode::none || is_open()) {
        return;
    }
    // A zero buffer would make no progress; zlib cannot address a larger one.
    if (buffer_size_ == 0 || buffer_size_ > kMaxPiece) {
        return;
    }
    std::unique_ptr<z_stream_s, stream_deleter> stream(new z_stream{});
    int rc = Z_STREAM_ERROR;
    if (compress_) {
        rc = mode == zlib_mode::gzip ? deflateInit2(stream.get(), kDefaultLevel, kDeflateMethod,
                                                    kGzipWindowBits, kMemoryLevel, kDefaultStrategy)
                                     : deflateInit(stream.get(), kDefaultLevel);
    } else {
        rc = mode == zlib_mode::gzip ? inflateInit2(stream.get(), kGzipWindowBits)
                                     : inflateInit(stream.get());
    }
    if (rc != Z_OK) {
        return;
    }
    stream_ = std::move(stream);
    gzip_ = mode == zlib_mode::gzip;
    const auto size = static_cast<std::size_t>(buffer_size_);
    if (!compress_) {
        carry_.reserve(size);
        input_.assign(size, 0);
    }
    output_.assign(size, 0);
}

void zlib_context::close() {
    if (stream_) {
        if (compress_) {
            deflateEnd(stream_.get());
        } else {
            inflateEnd(stream_.get());
        }
        stream_.reset();
    }
    carry_.clear();
    carry_pos_ = 0;
}

bool zlib_context::fail() {
    close();
    return false;
}

// The first cause stays: a failed check explains the read that fails after it.
bool zlib_context::fail(std::string reason) {
    if (error_.empty()) {
        error_ = std::move(reason);
    }
    return fail();
}

bool zlib_context::reset() {
    if (!stream_) {
        return false;
    }
    if (compress_) {
        return deflateReset(stream_.get()) == Z_OK || fail();
    }
    if (inflateReset(stream_.get()) != Z_OK) {
        return fail();
    }
    // The caller repositions the input, so input read ahead belongs to the old position.
    stream_->next_in = nullptr;
    stream_->avail_in = 0;
    carry_.clear();
    carry_pos_ = 0;
    output_pending_ = false;
    stream_ended_ = false;
    check_failed_ = false;
    error_.clear();
    return true;
}

bool zlib_context::write_output(std::ostream* out, std::size_t produced) {
    if (produced == 0) {
        return true;
    }
    out->write(output_.data(), static_cast<std::streamsize>(produced));
    return !out->fail();
}

bool zlib_context::write(std::ostream* out, const char* data, std::int64_t length) {
    if (!stream_ || !compress_) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    if (length < 0 || data == nullptr || out == nullptr) {
        return fail();
    }
    auto remaining = static_cast<std::uint64_t>(length);
    while (remaining > 0) {
        const auto piece = static_cast<uInt>(std::min<std::uint64_t>(remaining, kMaxPiece));
        stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_->avail_in = piece;
        do {
            stream_->next_out = reinterpret_cast<Bytef*>(output_.data());
            stream_->avail_out = static_cast<uInt>(output_.size());
            if (deflate(stream_.get(), Z_NO_FLUSH) == Z_STREAM_ERROR) {
                return fail();
            }
            if (!write_output(out, output_.size() - stream_->avail_out)) {
                return fail();
            }
        } while (stream_->avail_out == 0);
        if (stream_->avail_in != 0) {
            return fail();
        }
        data += piece;
        remaining -= piece;
    }
    stream_->next_in = nullptr;
    return true;
}

bool zlib_context::sync(std::ostream* out) {
    if (!stream_ || !compress_) {
        return false;
    }
    if (out == nullptr) {
        return fail();
    }
    stream_->next_in = nullptr;
    stream_->avail_in = 0;
    do {
        stream_->next_out = reinterpret_cast<Bytef*>(output_.data());
        stream_->avail_out = static_cast<uInt>(output_.size());
        // Z_BUF_ERROR only says that nothing was written since the last sync.
        if (deflate(stream_.get(), Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
            return fail();
        }
        if (!write_output(out, output_.size() - stream_->avail_out)) {
            return fail();
        }
    } while (stream_->avail_out == 0);
    return true;
}

bool zlib_context::flush(std::ostream* out) {
    if (!stream_ || !compress_) {
        return false;
    }
    if (out == nullptr) {
        return fail();
    }
    for (;;) {
        stream_->next_out = reinterpret_cast<Bytef*>(output_.data());
        stream_->avail_out = static_cast<uInt>(output_.size());
        const int rc = deflate(stream_.get(), Z_FINISH);
        if (rc == Z_STREAM_ERROR) {
            return fail();
        }
        const std::size_t produced = output_.size() - stream_->avail_out;
        if (produced == 0) {
            // A stream that has already ended answers Z_STREAM_END again without output.
            return rc == Z_STREAM_END || fail();
        }
        if (!write_output(out, produced)) {
            return fail();
        }
        if (rc == Z_STREAM_END) {
            return true;
        }
        if (stream_->avail_out != 0) {
            return fail();
        }
    }
}

std::size_t zlib_context::take_from_carry(char* destination, std::size_t wanted) {
    const std::size_t n = std::min(wanted, carry_.size() - carry_pos_);
    if (n == 0) {
        return 0;
    }
    std::memcpy(destination, carry_.data() + carry_pos_, n);
    carry_pos_ += n;
    if (carry_pos_ == carry_.size()) {
        carry_.clear();
        carry_pos_ = 0;
    }
    return n;
}

bool zlib_context::fill_input(std::istream* in) {
    if (in == nullptr) {
        return false;
    }
    in->read(input_.data(), static_cast<std::streamsize>(input_.size()));
    const std::streamsize count = in->gcount();
    if (count <= 0) {
        return false;
    }
    stream_->next_in = reinterpret_cast<Bytef*>(input_.data());
    stream_->avail_in = static_cast<uInt>(count);
    return true;
}

// A gzip file may hold several members one after the other (as "cat a.gz b.gz" makes); their
// contents follow each other as one stream, as gzip itself reads them.
bool zlib_context::next_member(std::istream* in) {
    if (!gzip_ || (stream_->avail_in == 0 && !fill_input(in))) {
        return false;
    }
    if (inflateReset(stream_.get()) != Z_OK) {
        return false;
    }
    output_pending_ = false;
    stream_ended_ = false;
    return true;
}

// Inflate stops as soon as the request is met and keeps unconsumed input for the next read, so
// at most one output buffer of surplus is ever held, however well a hostile file compresses.
bool zlib_context::read(std::istream* in, char* destination, std::int64_t length) {
    if (!stream_ || compress_) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    if (length < 0 || destination == nullptr) {
        return fail();
    }
    const auto wanted = static_cast<std::size_t>(length);
    std::size_t delivered = take_from_carry(destination, wanted);
    while (delivered < wanted) {
        if (check_failed_) {
            return fail();
        }
        if (stream_ended_ && !next_member(in)) {
            return fail("the compressed stream ends");
        }
        if (stream_->avail_in == 0 && !output_pending_ && !fill_input(in)) {
            return fail(in != nullptr && in->bad() ? "the file cannot be read"
                                                   : "the compressed stream is cut short");
        }
        // A large request is inflated straight into the caller's memory, sparing a copy.
        const std::size_t left = wanted - delivered;
        const bool direct = left >= output_.size();
        char* target = direct ? destination + delivered : output_.data();
        const std::size_t room = direct ? std::min(left, kMaxPiece) : output_.size();
        stream_->next_out = reinterpret_cast<Bytef*>(target);
        stream_->avail_out = static_cast<uInt>(room);
        const int rc = inflate(stream_.get(), Z_NO_FLUSH);
        if (rc == Z_DATA_ERROR && is_check_failure(stream_->msg)) {
            // What this call decoded is handed out below; the next read that needs more fails.
            check_failed_ = true;
            error_ = stream_->msg;
        } else if (rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_DATA_ERROR ||
                   rc == Z_MEM_ERROR) {
            return fail(inflate_failure(*stream_, rc));
        }
        const std::size_t produced = room - stream_->avail_out;
        output_pending_ = stream_->avail_out == 0;
        stream_ended_ = rc == Z_STREAM_END;
        if (direct) {
            delivered += produced;
            continue;
        }
        const std::size_t used = std::min(produced, left);
        std::memcpy(destination + delivered, output_.data(), used);
        delivered += used;
        if (produced > used) {
            carry_.assign(output_.data() + used, output_.data() + produced);
            carry_pos_ = 0;
        }
    }
    return true;
}

} // namespace QTX::compress
