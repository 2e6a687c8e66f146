#pragma once

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct z_stream_s;

namespace QTX::compress {

// The byte format of a stream: plain bytes, a zlib stream or a gzip stream.
enum class zlib_mode : int { none = 0, zlib = 1, gzip = 2 };

// The buffer size every stream of the system uses.
inline constexpr std::uint64_t kZlibBufferSize = 262144;

// One deflate or inflate stream with its buffers, writing compressed bytes to a std::ostream or
// reading them from a std::istream. Any failure closes the context for good.
class zlib_context {
public:
    // Compresses when the open mode has the `out` bit, else decompresses.
    zlib_context(zlib_mode mode, std::ios_base::openmode open_mode, std::uint64_t buffer_size);
    ~zlib_context();
    zlib_context(const zlib_context&) = delete;
    zlib_context& operator=(const zlib_context&) = delete;

    bool is_open() const { return stream_ != nullptr; }
    void close();
    // Starts a new stream: compressing, after flush; decompressing, from the start of the input.
    bool reset();

    bool write(std::ostream* out, const char* data, std::int64_t length);
    // Hands everything written so far to `out` on a byte boundary, so that a reader of the bytes
    // out holds now decodes all of it (the stream goes on; a stream cut here reads up to here).
    bool sync(std::ostream* out);
    // Writes the end of the compressed stream; no more data is accepted until reset.
    bool flush(std::ostream* out);
    // Delivers exactly `length` decompressed bytes, or fails and closes. A gzip input of several
    // members reads as their contents one after the other. When a stream's trailer check fails,
    // the bytes decoded before it are still delivered; the read that needs more fails.
    bool read(std::istream* in, char* destination, std::int64_t length);
    // Why the last read failed ("the stream ends early", zlib's own words for damaged data), or
    // why a check failed while the bytes before it were delivered; empty while nothing went
    // wrong.
    const std::string& error() const { return error_; }
    // The trailer check of a stream failed (a read may still have succeeded with the bytes
    // decoded before it).
    bool check_failed() const { return check_failed_; }

private:
    struct stream_deleter {
        void operator()(z_stream_s* stream) const;
    };

    void open(zlib_mode mode);
    bool write_output(std::ostream* out, std::size_t produced);
    std::size_t take_from_carry(char* destination, std::size_t wanted);
    bool fill_input(std::istream* in);
    bool next_member(std::istream* in);
    bool fail();
    bool fail(std::string reason);

    bool compress_;
    bool gzip_ = false;
    std::unique_ptr<z_stream_s, stream_deleter> stream_;
    std::vector<char> carry_;
    std::size_t carry_pos_ = 0;
    std::vector<char> input_;
    std::vector<char> output_;
    std::uint64_t buffer_size_;
    // Inflate stopped on a full output buffer and may hold more output without new input.
    bool output_pending_ = false;
    bool stream_ended_ = false;
    bool check_failed_ = false;
    std::string error_;
};

} // namespace QTX::compress
