#include "take_test_support.hpp"
#include "takes/stream/take_file_stream.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <zlib.h>

namespace {

using QTX::compress::zlib_mode;
using QTX::veltra::take::file_stream;
using take_test::fs::path;

constexpr auto kBinaryOut = std::ios_base::out | std::ios_base::binary;

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    }
    return bytes;
}

// The bytes of a file, decompressed by zlib's own gzip reader (which passes plain files through).
std::string content(const path& p) {
    gzFile in = gzopen(p.c_str(), "rb");
    std::string out;
    char chunk[65536];
    int n = 0;
    while (in != nullptr && (n = gzread(in, chunk, sizeof(chunk))) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    if (in != nullptr) {
        gzclose(in);
    }
    return out;
}

// Runs fn on a thread of its own and fails (ending the process, since a hung thread cannot be
// taken back) unless it finishes within the bound.
template <typename Fn> auto within_seconds(int seconds, Fn fn) {
    auto result = std::async(std::launch::async, fn);
    if (result.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "did not finish within %d s\n", seconds);
        std::abort();
    }
    return result.get();
}

class FileStream : public take_test::temp_folder_test {};

TEST_F(FileStream, SmallWritesArriveWholeAndInOrder) {
    for (const zlib_mode mode : {zlib_mode::none, zlib_mode::gzip}) {
        const path p = dir_ / (mode == zlib_mode::none ? "plain" : "gzip");
        std::string expected;
        file_stream stream;
        stream.set_mode(mode);
        stream.open(p.string(), kBinaryOut);
        ASSERT_TRUE(stream.is_open());
        for (unsigned i = 0; i < 100; ++i) {
            const std::string bytes = pattern_bytes(1000, i);
            expected += bytes;
            ASSERT_TRUE(stream.write(bytes.data(), static_cast<long>(bytes.size())));
        }
        EXPECT_TRUE(stream.close());
        EXPECT_FALSE(stream.is_open());
        EXPECT_EQ(content(p), expected);
        if (mode == zlib_mode::gzip && take_test::have_gzip_program()) {
            EXPECT_TRUE(take_test::gzip_accepts(p));
        } else if (mode == zlib_mode::none) {
            EXPECT_EQ(take_test::file_bytes(p), expected);
        }
    }
}

// Writes larger than the buffer, and larger than its free room while the thread holds less than
// a piece, are taken in parts as the thread drains them: no deadlock, no byte lost.
TEST_F(FileStream, WritesLargerThanTheFreeRoomArriveWhole) {
    for (const zlib_mode mode : {zlib_mode::none, zlib_mode::gzip}) {
        const path p = dir_ / (mode == zlib_mode::none ? "plain" : "gzip");
        const std::vector<std::size_t> sizes = {10,
                                                file_stream::kCapacity + 10,
                                                file_stream::kPieceSize - 1,
                                                file_stream::kCapacity,
                                                3 * file_stream::kCapacity + 5,
                                                7};
        std::string expected;
        const bool written = within_seconds(60, [&] {
            file_stream stream;
            stream.set_mode(mode);
            stream.open(p.string(), kBinaryOut);
            bool ok = stream.is_open();
            unsigned seed = 0;
            for (const std::size_t size : sizes) {
                const std::string bytes = pattern_bytes(size, ++seed);
                expected += bytes;
                ok = stream.write(bytes.data(), static_cast<long>(bytes.size())) && ok;
            }
            return stream.close() && ok;
        });
        EXPECT_TRUE(written);
        EXPECT_EQ(content(p), expected);
    }
}

TEST_F(FileStream, CloseRightAfterOpenLeavesAnEmptyFile) {
    file_stream plain(std::string((dir_ / "plain").string()), kBinaryOut);
    EXPECT_TRUE(plain.is_open());
    EXPECT_TRUE(plain.close());
    EXPECT_EQ(take_test::fs::file_size(dir_ / "plain"), 0u);

    file_stream gzip;
    gzip.set_mode(zlib_mode::gzip);
    gzip.open((dir_ / "empty.gz").string(), kBinaryOut);
    EXPECT_TRUE(gzip.close());
    EXPECT_EQ(take_test::file_bytes(dir_ / "empty.gz").substr(0, 2), "\x1F\x8B");
    if (take_test::have_gzip_program()) {
        EXPECT_TRUE(take_test::gzip_accepts(dir_ / "empty.gz"));
    }
}

TEST_F(FileStream, RefusedWrites) {
    file_stream missing;
    missing.open((dir_ / "no" / "such" / "folder").string(), kBinaryOut);
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(missing.write("abc", 3));
    EXPECT_FALSE(missing.close());

    file_stream stream((dir_ / "s").string(), kBinaryOut);
    EXPECT_FALSE(stream.write("abc", 0));
    EXPECT_FALSE(stream.write(nullptr, 3));
    EXPECT_TRUE(stream.write("abc", 3));
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(take_test::file_bytes(dir_ / "s"), "abc");

    // Reopening starts a fresh file and buffer.
    stream.open((dir_ / "s").string(), kBinaryOut);
    EXPECT_TRUE(stream.write("de", 2));
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(take_test::file_bytes(dir_ / "s"), "de");
}

// A full disk (here the file-size limit): the thread ends, later writes fail at once, and close
// reports the loss instead of a good file.
TEST_F(FileStream, FullDiskFailsWritesAndClose) {
    for (const zlib_mode mode : {zlib_mode::none, zlib_mode::gzip}) {
        const path p = dir_ / (mode == zlib_mode::none ? "plain" : "gzip");
        take_test::file_size_limit limit(100000);
        ASSERT_TRUE(limit.ok());
        file_stream stream;
        stream.set_mode(mode);
        stream.open(p.string(), kBinaryOut);
        ASSERT_TRUE(stream.is_open());
        // Bytes that do not compress, so gzip output grows past the limit as well.
        std::string noise(4 * file_stream::kCapacity, '\0');
        unsigned state = 12345;
        for (char& c : noise) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 16);
        }
        const bool taken = within_seconds(60, [&] {
            bool all = true;
            for (std::size_t at = 0; at < noise.size(); at += 4096) {
                all = stream.write(noise.data() + at, 4096) && all;
            }
            return all;
        });
        EXPECT_FALSE(taken);
        EXPECT_FALSE(stream.is_open());
        EXPECT_FALSE(stream.write("x", 1));
        EXPECT_FALSE(within_seconds(30, [&] { return stream.close(); }));
        EXPECT_EQ(stream.error(), EFBIG);
    }
}

// Less than a piece stays in the buffer only up to a period: then it is in the file, a gzip
// stream decodable up to there, while the recording goes on (what a crash leaves behind).
TEST_F(FileStream, StoredBytesReachTheFileWithinAPeriod) {
    for (const zlib_mode mode : {zlib_mode::none, zlib_mode::gzip}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const path p = dir_ / (mode == zlib_mode::none ? "plain" : "gzip");
        file_stream stream;
        stream.set_mode(mode);
        stream.open(p.string(), kBinaryOut);
        ASSERT_TRUE(stream.is_open());
        const std::string first = pattern_bytes(3000, 1);
        ASSERT_TRUE(stream.write(first.data(), static_cast<long>(first.size())));
        const auto deadline = std::chrono::steady_clock::now() + 10 * file_stream::kSyncPeriod;
        while (content(p) != first && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(content(p) == first);
        const std::string second = pattern_bytes(500, 2);
        ASSERT_TRUE(stream.write(second.data(), static_cast<long>(second.size())));
        EXPECT_TRUE(within_seconds(30, [&] { return stream.close(); }));
        EXPECT_TRUE(content(p) == first + second);
    }
}

// The stream's last bytes and the gzip trailer reach the file only at close: a failure there is
// a failure of close.
TEST_F(FileStream, FailedFinalFlushFailsClose) {
    for (const zlib_mode mode : {zlib_mode::none, zlib_mode::gzip}) {
        const path p = dir_ / (mode == zlib_mode::none ? "plain" : "gzip");
        take_test::file_size_limit limit(8);
        ASSERT_TRUE(limit.ok());
        file_stream stream;
        stream.set_mode(mode);
        stream.open(p.string(), kBinaryOut);
        ASSERT_TRUE(stream.is_open());
        const std::string zeros(1000, '\0');
        EXPECT_TRUE(stream.write(zeros.data(), static_cast<long>(zeros.size())));
        EXPECT_FALSE(stream.close()) << static_cast<int>(mode);
    }
}

} // namespace
