// The compression streams against the same work done with zlib directly: 64 MiB of recorded
// frames compressed and decompressed at the default level, in the 64 KiB pieces the take writer
// and reader use, over memory streams and over files.
#include "foundation/zlib_context.hpp"
#include "foundation/zlib_ifstream.hpp"
#include "foundation/zlib_ofstream.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using QTX::compress::kZlibBufferSize;
using QTX::compress::zlib_context;
using QTX::compress::zlib_mode;

// This is a whole multiple of kPiece, 1024 pieces exactly. The loops below advance by full pieces
// and never handle a shorter last one, so keep it divisible when changing either size.
constexpr std::size_t kTotalBytes = 64u << 20;
constexpr std::size_t kPiece = 64u << 10;
constexpr int kNodes = 21;
constexpr int kChannels = 28;
// Sensor values come from 16-bit converters: floats on a grid, not arbitrary mantissas.
constexpr float kSensorStep = 1.0f / 4096.0f;
// In zlib 15 is the largest window, and adding 16 asks for a gzip header and trailer instead of
// the zlib ones. The raw loops thus handle the same format as the streams in gzip mode.
constexpr int kGzipWindowBits = 15 + 16;

// One node's record in a frame: its key, channel mask and reserved word, then its channels.
struct node_record {
    std::uint64_t key;
    std::uint32_t mask;
    std::uint32_t reserved;
    // With 28 floats the record is 8 + 4 + 4 + 112 = 128 bytes without padding, so 64 MiB holds
    // exactly 524288 records and no tail of zeros is left over.
    float values[kChannels];
};

// Frames of node records: slow motion plus a little sensor noise.
const std::string& frame_data() {
    // Built on the first call and kept for the process, so all benchmarks compress identical
    // bytes.
    static const std::string data = [] {
        std::string bytes(kTotalBytes, '\0');
        const std::size_t count = kTotalBytes / sizeof(node_record);
        std::uint32_t noise = 12345;
        for (std::size_t i = 0; i < count; ++i) {
            node_record record{};
            // A run of 21 records forms one frame. Record 50, for example, is node 8 of frame 2.
            const auto frame = static_cast<double>(i / kNodes);
            const auto node = static_cast<int>(i % kNodes);
            record.key = 1000u + static_cast<std::uint64_t>(node);
            record.mask = 0x3FFF;
            for (int c = 0; c < kChannels; ++c) {
                noise = noise * 1664525u + 1013904223u;
                // The top three bits give 0 to 7, so the jitter runs from -3.5 to 3.5 sensor
                // steps.
                const double jitter = static_cast<double>(noise >> 29) - 3.5;
                const double value = std::sin(frame * 0.01 * (1.0 + c * 0.03) + node + c) * 2.0;
                // Scaling to steps, adding the jitter, rounding and scaling back puts the value on
                // the sensor grid. A value of 1.0 with a jitter of 0.5 becomes 4096.5 steps,
                // rounds to 4097 and is stored as about 1.000244.
                record.values[c] = std::round(static_cast<float>(value) / kSensorStep +
                                              static_cast<float>(jitter)) *
                                   kSensorStep;
            }
            std::memcpy(bytes.data() + i * sizeof record, &record, sizeof record);
        }
        return bytes;
    }();
    return data;
}

// Where compressed bytes go: counted and dropped, so only the compression work is measured.
class counting_buf : public std::streambuf {
public:
    std::size_t count = 0;

protected:
    // Claims to have taken all n bytes, so the stream stays good and goes on writing.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count += static_cast<std::size_t>(n);
        return n;
    }
    // No put area is set, so characters written one at a time arrive here and are counted as well.
    int_type overflow(int_type c) override {
        ++count;
        return c;
    }
};

// Reads a string in place, without the copy an istringstream makes.
class memory_buf : public std::streambuf {
public:
    // The string must outlive this buffer, since only pointers to it are kept. The cast is there
    // because setg wants non-const pointers. Once the area is used up the base class reports end
    // of file.
    explicit memory_buf(const std::string& bytes) {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

// Both the raw and the stream decompression read this one copy, so they work on the same input.
// The flush has to come before the string is taken, or the end of the compressed data could be
// absent.
const std::string& compressed_data() {
    static const std::string packed = [] {
        std::ostringstream out;
        zlib_context deflater(zlib_mode::gzip, std::ios_base::out, kZlibBufferSize);
        const auto& data = frame_data();
        deflater.write(&out, data.data(), static_cast<std::int64_t>(data.size()));
        deflater.flush(&out);
        return out.str();
    }();
    return packed;
}

// The process id keeps benchmark runs going on at the same time from overwriting each other's
// files.
std::string temp_file(const char* name) {
    return "/tmp/veltra-bench-" + std::to_string(::getpid()) + "-" + name;
}

// Throughput refers to the uncompressed size in both directions, so compressing and decompressing
// rates can be compared. A compressed size of 32 MiB would give a ratio of 2.
void report(benchmark::State& state, std::size_t compressed) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
    state.counters["ratio"] = static_cast<double>(kTotalBytes) / static_cast<double>(compressed);
}

// Raw zlib, compressing: the loop every stream layer must match.
void raw_deflate(std::ostream& out) {
    // Zeroed fields make zlib use its default memory functions.
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                 Z_DEFAULT_STRATEGY);
    std::vector<char> buffer(kZlibBufferSize);
    const auto& data = frame_data();
    // The bound is inclusive on purpose: after the 1024 pieces one more pass with no input passes
    // Z_FINISH, which writes out the rest and the gzip trailer.
    for (std::size_t at = 0; at <= data.size(); at += kPiece) {
        const bool last = at == data.size();
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        stream.avail_in = last ? 0 : static_cast<uInt>(kPiece);
        int rc = Z_OK;
        // A completely filled output buffer may mean that more is waiting, so deflate is called
        // again until it leaves room. The check for the stream end covers final output that fills
        // the buffer exactly.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.write(buffer.data(),
                      static_cast<std::streamsize>(buffer.size() - stream.avail_out));
        } while (stream.avail_out == 0 && rc != Z_STREAM_END);
    }
    deflateEnd(&stream);
}

// Raw zlib, decompressing straight into the caller's 64 KiB pieces.
std::size_t raw_inflate(std::istream& in) {
    z_stream stream{};
    inflateInit2(&stream, kGzipWindowBits);
    std::vector<char> input(kZlibBufferSize);
    std::vector<char> piece(kPiece);
    std::size_t total = 0;
    int rc = Z_OK;
    // Each outer pass fills one piece, and the inner loop calls inflate until the piece is full or
    // the stream ends. Input left over from one piece is carried into the next.
    while (rc != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_out = static_cast<uInt>(piece.size());
        while (stream.avail_out > 0 && rc != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                in.read(input.data(), static_cast<std::streamsize>(input.size()));
                stream.next_in = reinterpret_cast<Bytef*>(input.data());
                stream.avail_in = static_cast<uInt>(in.gcount());
                // The source ran dry before the end of the stream. The total leaves out the piece
                // in progress, so callers see the shortfall by comparing it with kTotalBytes.
                if (stream.avail_in == 0) {
                    inflateEnd(&stream);
                    return total;
                }
            }
            rc = inflate(&stream, Z_NO_FLUSH);
        }
        // Counts just the bytes produced. If the data ends exactly with a piece, a further pass
        // may read the trailer alone and add 0.
        total += piece.size() - stream.avail_out;
        benchmark::DoNotOptimize(piece.data());
    }
    inflateEnd(&stream);
    return total;
}

void BM_DeflateRaw(benchmark::State& state) {
    counting_buf sink;
    std::ostream out(&sink);
    for (auto _ : state) {
        // Reset per iteration, so the ratio is computed from one compressed copy and not from the
        // sum of all.
        sink.count = 0;
        raw_deflate(out);
    }
    report(state, sink.count);
}

void BM_DeflateStream(benchmark::State& state) {
    counting_buf sink;
    std::ostream out(&sink);
    const auto& data = frame_data();
    for (auto _ : state) {
        sink.count = 0;
        // A fresh context per iteration puts its setup inside the timing, as raw_deflate does with
        // its own initialisation.
        zlib_context deflater(zlib_mode::gzip, std::ios_base::out, kZlibBufferSize);
        for (std::size_t at = 0; at < data.size(); at += kPiece) {
            deflater.write(&out, data.data() + at, kPiece);
        }
        deflater.flush(&out);
    }
    report(state, sink.count);
}

void BM_InflateRaw(benchmark::State& state) {
    const std::string& packed = compressed_data();
    for (auto _ : state) {
        // Reading uses the buffer up, so each iteration starts again with a new one over the same
        // bytes.
        memory_buf source(packed);
        std::istream in(&source);
        if (raw_inflate(in) != kTotalBytes) {
            state.SkipWithError("short inflate");
        }
    }
    report(state, packed.size());
}

void BM_InflateStream(benchmark::State& state) {
    const std::string& packed = compressed_data();
    std::vector<char> piece(kPiece);
    for (auto _ : state) {
        memory_buf source(packed);
        std::istream in(&source);
        zlib_context inflater(zlib_mode::gzip, std::ios_base::in, kZlibBufferSize);
        for (std::size_t done = 0; done < kTotalBytes; done += kPiece) {
            if (!inflater.read(&in, piece.data(), kPiece)) {
                state.SkipWithError("short inflate");
                break;
            }
            benchmark::DoNotOptimize(piece.data());
        }
    }
    report(state, packed.size());
}

// The same over files: the output goes to /dev/null, the input comes from the page cache.
void BM_DeflateRawFile(benchmark::State& state) {
    for (auto _ : state) {
        std::ofstream out("/dev/null", std::ios_base::binary);
        raw_deflate(out);
    }
    // Nothing can be measured on /dev/null, so the compressed size comes from the shared in-memory
    // copy.
    report(state, compressed_data().size());
}

void BM_DeflateStreamFile(benchmark::State& state) {
    const auto& data = frame_data();
    for (auto _ : state) {
        QTX::compress::zlib_ofstream out("/dev/null", std::ios_base::out | std::ios_base::binary);
        for (std::size_t at = 0; at < data.size(); at += kPiece) {
            out.write(data.data() + at, kPiece);
        }
        // Closing inside the loop makes finishing the compressed output part of the measured time.
        out.close();
    }
    report(state, compressed_data().size());
}

void BM_InflateRawFile(benchmark::State& state) {
    const std::string path = temp_file("raw.gz");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the first read.
    std::ofstream(path, std::ios_base::binary) << compressed_data();
    for (auto _ : state) {
        std::ifstream in(path, std::ios_base::binary);
        if (raw_inflate(in) != kTotalBytes) {
            state.SkipWithError("short inflate");
        }
    }
    // Removed only after the loop, because each iteration opens the file by its path again.
    std::remove(path.c_str());
    report(state, compressed_data().size());
}

void BM_InflateStreamFile(benchmark::State& state) {
    const std::string path = temp_file("stream.gz");
    std::ofstream(path, std::ios_base::binary) << compressed_data();
    std::vector<char> piece(kPiece);
    for (auto _ : state) {
        QTX::compress::zlib_ifstream in(path, std::ios_base::in | std::ios_base::binary);
        for (std::size_t done = 0; done < kTotalBytes; done += kPiece) {
            if (!in.read(piece.data(), kPiece)) {
                state.SkipWithError("short inflate");
                break;
            }
            benchmark::DoNotOptimize(piece.data());
        }
    }
    std::remove(path.c_str());
    report(state, compressed_data().size());
}

BENCHMARK(BM_DeflateRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateRawFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateStreamFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateRawFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateStreamFile)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
