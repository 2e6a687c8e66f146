#include "foundation/zlib_context.hpp"
#include "foundation/zlib_ifstream.hpp"
#include "foundation/zlib_ofstream.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;
using QTX::compress::zlib_context;
using QTX::compress::zlib_ifstream;
using QTX::compress::zlib_mode;
using QTX::compress::zlib_ofstream;

namespace {

constexpr auto kBinaryOut = std::ios_base::out | std::ios_base::binary;
constexpr auto kBinaryIn = std::ios_base::in | std::ios_base::binary;

// Compressible but not trivial: slowly varying floats as a recording holds them.
std::string sample_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        const double v = std::sin(static_cast<double>(i / 16) * 0.01) * 1000.0;
        bytes[i] = static_cast<char>(static_cast<int>(v) >> ((i % 4) * 2));
    }
    return bytes;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios_base::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The interoperability tests need the gzip program; a machine without it skips them.
bool have_gzip_program() {
    return std::system("gzip --version > /dev/null 2>&1") == 0;
}

// True when the bytes are one whole zlib (window bits 15) or gzip (31) stream, trailer included.
bool is_complete_stream(const std::string& bytes, int window_bits) {
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK) {
        return false;
    }
    std::vector<Bytef> sink(1 << 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    do {
        stream.next_out = sink.data();
        stream.avail_out = static_cast<uInt>(sink.size());
        rc = inflate(&stream, Z_FINISH);
    } while (rc == Z_BUF_ERROR && stream.avail_out == 0);
    inflateEnd(&stream);
    return rc == Z_STREAM_END && stream.avail_in == 0;
}

void put_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ZlibStream : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("veltra-zlib-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string& name) const { return dir_ / name; }

    fs::path write_file(const std::string& name, zlib_mode mode, const std::string& bytes) {
        const fs::path p = path(name);
        zlib_ofstream out;
        out.set_mode(mode);
        out.open(p.string(), kBinaryOut);
        EXPECT_TRUE(out.is_open());
        if (!bytes.empty()) {
            EXPECT_TRUE(out.write(bytes.data(), static_cast<std::int64_t>(bytes.size())));
        }
        EXPECT_TRUE(out.close());
        return p;
    }

    fs::path dir_;
};

// The whole file in one request and in requests of 3 bytes must give the same bytes.
TEST_F(ZlibStream, RoundTripsEveryModeAndSize) {
    const zlib_mode modes[] = {zlib_mode::none, zlib_mode::zlib, zlib_mode::gzip};
    const std::size_t sizes[] = {2, 3, 1000, 262144, 600001};
    for (const auto mode : modes) {
        for (const auto size : sizes) {
            SCOPED_TRACE(testing::Message()
                         << "mode " << static_cast<int>(mode) << " size " << size);
            const std::string data = sample_bytes(size);
            const auto p = write_file("f", mode, data);

            zlib_ifstream whole(p.string(), kBinaryIn);
            ASSERT_TRUE(whole.is_open());
            std::string got(size, '\0');
            ASSERT_TRUE(whole.read(got.data(), static_cast<std::int64_t>(size)));
            EXPECT_EQ(got, data);
            char extra = 0;
            EXPECT_FALSE(whole.read(&extra, 1));

            zlib_ifstream pieces(p.string(), kBinaryIn);
            std::string joined;
            char piece[3];
            while (joined.size() + 3 <= size && pieces.read(piece, 3)) {
                joined.append(piece, 3);
            }
            EXPECT_EQ(joined, data.substr(0, joined.size()));
            EXPECT_EQ(joined.size(), size - size % 3);
        }
    }
}

TEST_F(ZlibStream, WritesTheFormatItWasAskedFor) {
    const std::string data = sample_bytes(5000);
    EXPECT_EQ(file_bytes(write_file("plain", zlib_mode::none, data)), data);
    EXPECT_EQ(file_bytes(write_file("z", zlib_mode::zlib, data)).substr(0, 2), "\x78\x9C");
    EXPECT_EQ(file_bytes(write_file("gz", zlib_mode::gzip, data)).substr(0, 2), "\x1F\x8B");

    // Without set_mode an output file writes gzip, whichever constructor made it.
    const auto by_path = path("by-path");
    {
        zlib_ofstream out(by_path.string(), kBinaryOut);
        ASSERT_TRUE(out.write(data.data(), static_cast<std::int64_t>(data.size())));
    }
    const auto by_default = path("by-default");
    {
        zlib_ofstream out;
        out.open(by_default.string(), kBinaryOut);
        ASSERT_TRUE(out.write(data.data(), static_cast<std::int64_t>(data.size())));
    }
    for (const auto& p : {by_path, by_default}) {
        EXPECT_TRUE(is_complete_stream(file_bytes(p), 31)) << p;
    }
}

// Through a file already open: what is written lands in that file wherever its name went
// meanwhile, and a failed write is reported as through a name.
TEST_F(ZlibStream, WritesThroughAnOpenDescriptor) {
    const std::string data = sample_bytes(300000);
    for (const auto mode : {zlib_mode::none, zlib_mode::zlib, zlib_mode::gzip}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const fs::path made = path("made-" + std::to_string(static_cast<int>(mode)));
        QTX::veltra::open_descriptor file(
            ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.is_open());
        const fs::path moved = made.string() + ".moved";
        fs::rename(made, moved);
        zlib_ofstream out;
        out.set_mode(mode);
        out.open(std::move(file));
        ASSERT_TRUE(out.is_open());
        ASSERT_TRUE(out.write(data.data(), static_cast<std::int64_t>(data.size())));
        EXPECT_TRUE(out.close());
        EXPECT_FALSE(fs::exists(made));
        zlib_ifstream in(moved.string(), kBinaryIn);
        std::string back(data.size(), '\0');
        ASSERT_TRUE(in.read(back.data(), static_cast<std::int64_t>(back.size())));
        EXPECT_EQ(back, data);
    }
    if (fs::exists("/dev/full")) {
        // Small enough to stay buffered until the close, which must report it.
        const std::string few = sample_bytes(1000);
        zlib_ofstream out;
        out.open(QTX::veltra::open_descriptor(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
        ASSERT_TRUE(out.is_open());
        EXPECT_TRUE(out.write(few.data(), static_cast<std::int64_t>(few.size())));
        EXPECT_FALSE(out.close());
        EXPECT_EQ(out.error(), ENOSPC);
    }
}

TEST_F(ZlibStream, EmptyInputs) {
    // Compressed: a complete empty stream that opens and has nothing to read.
    for (const auto mode : {zlib_mode::zlib, zlib_mode::gzip}) {
        const auto p = write_file("empty", mode, "");
        EXPECT_TRUE(is_complete_stream(file_bytes(p), mode == zlib_mode::gzip ? 31 : 15));
        zlib_ifstream in(p.string(), kBinaryIn);
        ASSERT_TRUE(in.is_open());
        char c = 0;
        EXPECT_FALSE(in.read(&c, 1));
        EXPECT_FALSE(in.is_open());
    }
    // Plain: nothing to tell the format by, so the file does not open; nor does a single byte.
    EXPECT_FALSE(
        zlib_ifstream(write_file("empty", zlib_mode::none, "").string(), kBinaryIn).is_open());
    EXPECT_FALSE(
        zlib_ifstream(write_file("one", zlib_mode::none, "x").string(), kBinaryIn).is_open());
    EXPECT_FALSE(zlib_ifstream(path("missing").string(), kBinaryIn).is_open());

    std::ostringstream out;
    zlib_context deflater(zlib_mode::gzip, std::ios_base::out, 1024);
    EXPECT_TRUE(deflater.write(&out, "abc", 0));
    EXPECT_TRUE(out.str().empty());
}

TEST_F(ZlibStream, GzipProgramReadsWhatWeWrite) {
    if (!have_gzip_program()) {
        GTEST_SKIP() << "the gzip program is not installed";
    }
    const std::string data = sample_bytes(700000);
    const auto gz = write_file("ours.gz", zlib_mode::gzip, data);
    const auto out = path("ours");
    const std::string command = "gzip -d -c '" + gz.string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(file_bytes(out), data);

    const auto empty = write_file("empty.gz", zlib_mode::gzip, "");
    ASSERT_EQ(std::system(("gzip -t '" + empty.string() + "'").c_str()), 0);
}

TEST_F(ZlibStream, WeReadWhatGzipProgramWrites) {
    if (!have_gzip_program()) {
        GTEST_SKIP() << "the gzip program is not installed";
    }
    const std::string data = sample_bytes(700000);
    const auto raw = path("theirs");
    put_file(raw, data);
    ASSERT_EQ(std::system(("gzip -k -9 '" + raw.string() + "'").c_str()), 0);

    zlib_ifstream in(raw.string() + ".gz", kBinaryIn);
    ASSERT_TRUE(in.is_open());
    std::string got(data.size(), '\0');
    ASSERT_TRUE(in.read(got.data(), static_cast<std::int64_t>(got.size())));
    EXPECT_EQ(got, data);
}

// A damaged file reads correctly up to its last whole request and then fails once, closing.
TEST_F(ZlibStream, TruncatedFileFailsAfterItsGoodPart) {
    const std::string data = sample_bytes(1 << 20);
    for (const auto mode : {zlib_mode::zlib, zlib_mode::gzip}) {
        const auto p = write_file("t", mode, data);
        const std::string full = file_bytes(p);
        put_file(p, full.substr(0, full.size() / 2));

        zlib_ifstream in(p.string(), kBinaryIn);
        ASSERT_TRUE(in.is_open());
        std::string got;
        std::vector<char> piece(4096);
        while (in.read(piece.data(), static_cast<std::int64_t>(piece.size()))) {
            got.append(piece.data(), piece.size());
        }
        EXPECT_FALSE(in.is_open());
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), data.size());
        EXPECT_EQ(got, data.substr(0, got.size()));
    }
}

TEST_F(ZlibStream, CorruptFilesFailAndClose) {
    const std::string data = sample_bytes(300000);
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string damaged = file_bytes(write_file("d", zlib_mode::gzip, data));
    for (std::size_t i = 20; i < 60; ++i) {
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    }
    const Case cases[] = {
        {"zlib header, then garbage", std::string("\x78\x9C", 2) + "not a deflate stream at all"},
        {"gzip header, then garbage", std::string("\x1F\x8B", 2) + "not a gzip stream at all"},
        {"damaged deflate data", damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(path("bad"), c.bytes);
        zlib_ifstream in(path("bad").string(), kBinaryIn);
        ASSERT_TRUE(in.is_open());
        std::string got(data.size(), '\0');
        EXPECT_FALSE(in.read(got.data(), static_cast<std::int64_t>(got.size())));
        EXPECT_FALSE(in.is_open());
        EXPECT_FALSE(in.error().empty());
        EXPECT_FALSE(in.read(got.data(), 1));
    }
}

// A damaged trailer (its checksum or its length) says nothing against the bytes before it: they
// are all delivered, whatever the request size, and only the read that needs more fails, with
// zlib's reason.
TEST_F(ZlibStream, TrailerCheckFailureDeliversTheDataBeforeIt) {
    const std::string data = sample_bytes(300000);
    const std::string good = file_bytes(write_file("c", zlib_mode::gzip, data));
    const struct {
        std::size_t from_end;
        const char* reason;
    } damages[] = {{6, "incorrect data check"}, {2, "incorrect length check"}};
    for (const auto& damage : damages) {
        std::string bytes = good;
        bytes[bytes.size() - damage.from_end] ^= 1;
        put_file(path("bad"), bytes);
        for (const std::size_t request : {data.size(), std::size_t{4096}}) {
            SCOPED_TRACE(testing::Message() << damage.reason << ", requests of " << request);
            zlib_ifstream in(path("bad").string(), kBinaryIn);
            std::string got;
            std::vector<char> piece(request);
            while (in.read(piece.data(), static_cast<std::int64_t>(request))) {
                got.append(piece.data(), request);
            }
            EXPECT_EQ(got.size(), data.size() - data.size() % request);
            EXPECT_TRUE(got == data.substr(0, got.size()));
            EXPECT_TRUE(in.check_failed());
            EXPECT_EQ(in.error(), damage.reason);
            EXPECT_FALSE(in.is_open());
        }
    }
}

// A stream synced while it is being written decodes up to the sync, for our reader and for the
// gzip program, before it ends: what a process that dies while recording leaves.
TEST_F(ZlibStream, SyncedStreamReadsUpToTheSync) {
    const std::string data = sample_bytes(200000);
    for (const auto mode : {zlib_mode::zlib, zlib_mode::gzip}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto p = path("live");
        zlib_ofstream out;
        out.set_mode(mode);
        out.open(p.string(), kBinaryOut);
        ASSERT_TRUE(out.write(data.data(), static_cast<std::int64_t>(data.size())));
        ASSERT_TRUE(out.sync());
        // Nothing new since the last sync is no failure either.
        ASSERT_TRUE(out.sync());
        const std::string cut = file_bytes(p);
        EXPECT_FALSE(is_complete_stream(cut, mode == zlib_mode::gzip ? 31 : 15));
        put_file(path("cut"), cut);

        zlib_ifstream in(path("cut").string(), kBinaryIn);
        std::string got(data.size(), '\0');
        ASSERT_TRUE(in.read(got.data(), static_cast<std::int64_t>(got.size())));
        EXPECT_TRUE(got == data);
        char past = 0;
        EXPECT_FALSE(in.read(&past, 1));
        EXPECT_EQ(in.error(), "the compressed stream is cut short");

        if (mode == zlib_mode::gzip && have_gzip_program()) {
            // gzip complains about the missing end, but hands out everything before it.
            const std::string command = "gzip -d -c '" + path("cut").string() + "' > '" +
                                        path("unzipped").string() + "' 2>/dev/null";
            EXPECT_NE(std::system(command.c_str()), 0);
            EXPECT_TRUE(file_bytes(path("unzipped")) == data);
        }
        ASSERT_TRUE(out.write("tail", 4));
        ASSERT_TRUE(out.close());
        zlib_ifstream whole(p.string(), kBinaryIn);
        std::string all(data.size() + 4, '\0');
        ASSERT_TRUE(whole.read(all.data(), static_cast<std::int64_t>(all.size())));
        EXPECT_TRUE(all == data + "tail");
    }
}

// Only the header zlib writes at its default level counts as zlib.
TEST_F(ZlibStream, OtherZlibLevelsReadAsPlainBytes) {
    const std::string data = sample_bytes(4000);
    std::vector<Bytef> packed(compressBound(static_cast<uLong>(data.size())));
    uLongf packed_size = static_cast<uLongf>(packed.size());
    ASSERT_EQ(compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(data.data()),
                        static_cast<uLong>(data.size()), 9),
              Z_OK);
    const std::string bytes(reinterpret_cast<const char*>(packed.data()), packed_size);
    ASSERT_EQ(bytes.substr(0, 2), "\x78\xDA");
    put_file(path("l9"), bytes);

    zlib_ifstream in(path("l9").string(), kBinaryIn);
    std::string got(bytes.size(), '\0');
    ASSERT_TRUE(in.read(got.data(), static_cast<std::int64_t>(got.size())));
    EXPECT_EQ(got, bytes);
}

TEST_F(ZlibStream, SeekInCompressedAndPlainFiles) {
    const std::string data = sample_bytes(400000);
    for (const auto mode : {zlib_mode::none, zlib_mode::gzip}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto p = write_file("s", mode, data);
        zlib_ifstream in(p.string(), kBinaryIn);
        char got[16];
        ASSERT_TRUE(in.read(got, sizeof got));
        in.seekg(300000);
        ASSERT_TRUE(in.read(got, sizeof got));
        EXPECT_EQ(std::string(got, sizeof got), data.substr(300000, sizeof got));
        in.seekg(0);
        ASSERT_TRUE(in.read(got, sizeof got));
        EXPECT_EQ(std::string(got, sizeof got), data.substr(0, sizeof got));
        in.rewind();
        ASSERT_TRUE(in.read(got, sizeof got));
        EXPECT_EQ(std::string(got, sizeof got), data.substr(0, sizeof got));
    }
    zlib_ifstream in(write_file("s", zlib_mode::zlib, data).string(), kBinaryIn);
    in.seekg(static_cast<std::int64_t>(data.size()) + 1);
    EXPECT_FALSE(in.is_open());
}

// A full disk shows up when buffered bytes are written out: close must say so.
TEST_F(ZlibStream, FailedWritesAreReported) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const std::string data = sample_bytes(1000);
    for (const auto mode : {zlib_mode::none, zlib_mode::zlib, zlib_mode::gzip}) {
        SCOPED_TRACE(static_cast<int>(mode));
        zlib_ofstream out;
        out.set_mode(mode);
        out.open("/dev/full", kBinaryOut);
        ASSERT_TRUE(out.is_open());
        out.write(data.data(), static_cast<std::int64_t>(data.size()));
        EXPECT_FALSE(out.close());
        EXPECT_EQ(out.error(), ENOSPC);
    }

    std::ostringstream broken;
    broken.setstate(std::ios_base::badbit);
    zlib_context deflater(zlib_mode::zlib, std::ios_base::out, 256);
    const std::string noise = sample_bytes(100000);
    EXPECT_FALSE(deflater.write(&broken, noise.data(), static_cast<std::int64_t>(noise.size())) &&
                 deflater.flush(&broken));
    EXPECT_FALSE(deflater.is_open());
}

TEST_F(ZlibStream, ContextRoundTripOverStringStreams) {
    const std::string data = sample_bytes(100000);
    std::ostringstream out;
    zlib_context deflater(zlib_mode::gzip, std::ios_base::out, 1000);
    ASSERT_TRUE(deflater.is_open());
    ASSERT_TRUE(deflater.write(&out, data.data(), static_cast<std::int64_t>(data.size())));
    ASSERT_TRUE(deflater.flush(&out));
    // A reset starts a new, whole stream of its own.
    std::ostringstream again;
    ASSERT_TRUE(deflater.reset());
    ASSERT_TRUE(deflater.write(&again, "abc", 3));
    ASSERT_TRUE(deflater.flush(&again));
    EXPECT_TRUE(is_complete_stream(again.str(), 31));
    // After the end of a stream, data is refused: the context closes.
    ASSERT_TRUE(deflater.flush(&again));
    EXPECT_FALSE(deflater.write(&out, "x", 1));
    EXPECT_FALSE(deflater.is_open());

    std::istringstream in(out.str());
    zlib_context inflater(zlib_mode::gzip, std::ios_base::in, 1000);
    std::string got(data.size(), '\0');
    ASSERT_TRUE(inflater.read(&in, got.data(), 7));
    ASSERT_TRUE(inflater.read(&in, got.data() + 7, static_cast<std::int64_t>(data.size()) - 7));
    EXPECT_EQ(got, data);
    EXPECT_FALSE(inflater.read(&in, got.data(), 1));
}

// With small buffers most inflate steps consume input and produce nothing yet (a header, a
// block's code tables); such a step must lead to more input, not to a failure. Every buffer size
// against every request size, both formats, byte for byte.
TEST_F(ZlibStream, EveryBufferAndRequestSizeReadsTheSameBytes) {
    const std::string data = sample_bytes(150000);
    for (const auto mode : {zlib_mode::zlib, zlib_mode::gzip}) {
        std::ostringstream compressed;
        zlib_context deflater(mode, std::ios_base::out, QTX::compress::kZlibBufferSize);
        ASSERT_TRUE(
            deflater.write(&compressed, data.data(), static_cast<std::int64_t>(data.size())));
        ASSERT_TRUE(deflater.flush(&compressed));
        for (const std::uint64_t buffer : {1u, 7u, 64u}) {
            for (const std::size_t request : {1u, 64u, 70000u}) {
                SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " buffer "
                                                << buffer << " request " << request);
                std::istringstream in(compressed.str());
                zlib_context inflater(mode, std::ios_base::in, buffer);
                std::string got(data.size(), '\0');
                bool ok = true;
                for (std::size_t at = 0; ok && at < data.size(); at += request) {
                    const std::size_t n = std::min(request, data.size() - at);
                    ok = inflater.read(&in, got.data() + at, static_cast<std::int64_t>(n));
                }
                ASSERT_TRUE(ok);
                EXPECT_TRUE(got == data);
                char past_end = 0;
                EXPECT_FALSE(inflater.read(&in, &past_end, 1));
            }
        }
    }
}

// Several gzip members one after the other ("cat a.gz b.gz", an empty member among them) read
// as their contents in order, as the gzip program reads them, also across a member's end.
TEST_F(ZlibStream, GzipMembersReadOneAfterTheOther) {
    const std::string first = sample_bytes(300000);
    const std::string second = "second member";
    const std::string joined_bytes = file_bytes(write_file("a.gz", zlib_mode::gzip, first)) +
                                     file_bytes(write_file("e.gz", zlib_mode::gzip, "")) +
                                     file_bytes(write_file("b.gz", zlib_mode::gzip, second));
    const auto joined = path("joined.gz");
    put_file(joined, joined_bytes);
    const std::string whole = first + second;

    for (const std::size_t request : {std::size_t{1000}, whole.size()}) {
        SCOPED_TRACE(request);
        zlib_ifstream in(joined.string(), kBinaryIn);
        ASSERT_TRUE(in.is_open());
        std::string got(whole.size(), '\0');
        for (std::size_t at = 0; at < whole.size(); at += request) {
            const std::size_t n = std::min(request, whole.size() - at);
            ASSERT_TRUE(in.read(got.data() + at, static_cast<std::int64_t>(n))) << at;
        }
        EXPECT_TRUE(got == whole);
        char past_end = 0;
        EXPECT_FALSE(in.read(&past_end, 1));
    }

    if (!have_gzip_program()) {
        GTEST_SKIP() << "the gzip program is not installed";
    }
    const auto out = path("joined");
    const std::string command = "gzip -d -c '" + joined.string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(file_bytes(out) == whole);
}

// No stream, or a buffer that makes no progress or that zlib cannot address: the context stays
// closed and every operation answers false.
TEST_F(ZlibStream, ContextsThatCannotWorkStayClosed) {
    const struct {
        zlib_mode mode;
        std::ios_base::openmode direction;
        std::uint64_t buffer_size;
    } cases[] = {
        {zlib_mode::none, std::ios_base::out, 1000},
        {zlib_mode::none, std::ios_base::in, 1000},
        {zlib_mode::gzip, std::ios_base::out, 0},
        {zlib_mode::zlib, std::ios_base::in, 0},
        // Sizes whose allocation would fail at once if they were ever tried.
        {zlib_mode::gzip, std::ios_base::in, (std::uint64_t{1} << 40) + 1},
        {zlib_mode::zlib, std::ios_base::out, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " " << c.buffer_size);
        zlib_context context(c.mode, c.direction, c.buffer_size);
        EXPECT_FALSE(context.is_open());
        std::ostringstream out;
        std::istringstream in("\x1F\x8B");
        char byte = 0;
        EXPECT_FALSE(context.write(&out, "x", 1));
        EXPECT_FALSE(context.flush(&out));
        EXPECT_FALSE(context.read(&in, &byte, 1));
        EXPECT_FALSE(context.reset());
    }
}

// The caller's open mode chooses only how the file is opened: an input file inflates and an
// output file deflates, even when the mode carries the other direction's bit too.
TEST_F(ZlibStream, DirectionFollowsTheFileNotTheOpenMode) {
    const std::string data = sample_bytes(5000);
    constexpr auto kBoth = std::ios_base::in | std::ios_base::out | std::ios_base::binary;
    const auto p = path("both");
    put_file(p, "");
    {
        zlib_ofstream out(p.string(), kBoth);
        ASSERT_TRUE(out.write(data.data(), static_cast<std::int64_t>(data.size())));
        ASSERT_TRUE(out.close());
    }
    ASSERT_TRUE(is_complete_stream(file_bytes(p), 31));

    zlib_ifstream in(p.string(), kBoth);
    ASSERT_TRUE(in.is_open());
    std::string got(data.size(), '\0');
    ASSERT_TRUE(in.read(got.data(), static_cast<std::int64_t>(got.size())));
    EXPECT_EQ(got, data);
}

// The memory the process holds now: an earlier, higher peak of another test cannot hide growth.
std::int64_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = -1;
    statm >> size >> resident;
    return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

// A small input that inflates to a huge size must not be inflated whole for a small read. The
// whole compressed stream fits in one input buffer, so inflating all input at hand would hold
// every one of its bytes.
TEST_F(ZlibStream, HighlyCompressedInputKeepsMemoryBounded) {
    constexpr std::size_t kInflated = 64u << 20;
    constexpr std::int64_t kAllowedGrowthKib = 16 * 1024;
    std::ostringstream packed;
    {
        zlib_context deflater(zlib_mode::gzip, std::ios_base::out, 1 << 16);
        const std::string zeros(1 << 20, '\0');
        for (std::size_t done = 0; done < kInflated; done += zeros.size()) {
            ASSERT_TRUE(deflater.write(&packed, zeros.data(), zeros.size()));
        }
        ASSERT_TRUE(deflater.flush(&packed));
    }
    ASSERT_LT(packed.str().size(), QTX::compress::kZlibBufferSize);
    std::istringstream in(packed.str());
    zlib_context inflater(zlib_mode::gzip, std::ios_base::in, QTX::compress::kZlibBufferSize);
    const std::int64_t before = resident_kib();
    if (before < 0) {
        GTEST_SKIP() << "no /proc/self/statm to measure memory with";
    }
    char byte = 1;
    ASSERT_TRUE(inflater.read(&in, &byte, 1));
    EXPECT_EQ(byte, 0);
    EXPECT_LT(resident_kib() - before, kAllowedGrowthKib);
}

} // namespace
