/*
 * Produces take streams, with the writer or byte by byte, and checks what the reader makes of
 * them. A reader is built from a record that says where the stream lies; make_data_map then shapes
 * a frame map from the stream's node records, and read_frame fills that map in frame order.
 * Reading before the map is made is refused, and index 0 starts again from the beginning. The
 * damage tests overwrite the file but keep the good record, so the reader meets a stream that no
 * longer fits it.
 */
#include "take_test_support.hpp"
#include "takes/stream/take_reader.hpp"
#include "takes/stream/take_writer.hpp"
#include "takes/stream/unpack_data_node.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

using QTX::veltra::take::frame_map;
using QTX::veltra::take::info;
using QTX::veltra::take::reader;
using QTX::veltra::take::writer;
using take_test::make_frame;

using namespace take_test::channel;

// Overwrites bytes in place and does not grow the string, so at + sizeof(T) must lie within it.
// Callers name T explicitly because it sets the width of the field; memcpy works at any alignment.
template <typename T> void put(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

template <typename T> void append(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

std::string gzip_bytes(const std::string& plain) {
    z_stream z{};
    // In zlib, 15 is the largest window size and adding 16 asks for a gzip wrapper, hence 31.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The buffer holds the worst case with room to spare, so the single deflate call with Z_FINISH
    // can complete.
    std::string out(deflateBound(&z, plain.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string zlib_bytes(const std::string& plain) {
    // Goes into compress2 as the capacity and comes out as the length written, to which the string
    // is then cut.
    uLongf size = compressBound(plain.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(plain.data()), plain.size(), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

class TakeReader : public take_test::temp_folder_test {
protected:
    info record(std::size_t nodes, int mask, int flags = 0) const {
        return take_test::take_record(dir_ / "t", nodes, mask, flags);
    }

    // Records `frames` with the writer and returns the record it filled.
    info write_take(const std::vector<frame_map>& frames, int mask, int flags = 0) {
        // The node count comes from the first frame, so the list must not be empty.
        info r = record(frames.front().size(), mask, flags);
        std::error_code ec;
        // Tests call this more than once with the same folder, so an earlier take is removed
        // first. The error code keeps a failed removal from throwing.
        fs::remove_all(r.working, ec);
        writer w(r);
        EXPECT_TRUE(w.open());
        for (const auto& f : frames) {
            EXPECT_TRUE(w.write_frame(f));
        }
        EXPECT_TRUE(w.close());
        return r;
    }

    static fs::path file(const info& r) { return r.working / r.stream_path; }
};

TEST_F(TakeReader, FramesAreReadInOrderAndRestartAtZero) {
    // Runs the same checks on a plain stream (0) and a compressed one (1), since going back to the
    // start must work in both.
    for (const int flags : {0, 1}) {
        std::vector<frame_map> frames;
        for (std::uint64_t f = 0; f < 6; ++f) {
            frames.push_back(make_frame(2, kGq | kLa, f));
        }
        const info r = write_take(frames, static_cast<int>(kGq | kLa), flags);
        reader in(r, 0);
        frame_map frame;
        EXPECT_FALSE(in.read_frame(0, frame)) << "before the frame map";
        ASSERT_TRUE(in.make_data_map(frame));
        const auto first_value = [&](std::uint64_t f) {
            // Streams hold float32, so the expected value is narrowed and widened again to make an
            // exact comparison possible.
            return static_cast<double>(static_cast<float>(frames[f].at(1).values[15]));
        };
        for (std::uint64_t f = 0; f < 3; ++f) {
            ASSERT_TRUE(in.read_frame(f, frame));
            EXPECT_EQ(frame.at(1).values[15], first_value(f));
        }
        // Frame 2 was the last one read, so 3 is next. Index 5 exists among the six frames but is
        // refused, as reading does not skip ahead, and the map keeps frame 2.
        EXPECT_FALSE(in.read_frame(5, frame));
        EXPECT_EQ(frame.at(1).values[15], first_value(2));
        ASSERT_TRUE(in.read_frame(3, frame)) << "a refused index keeps the position";
        EXPECT_EQ(frame.at(1).values[15], first_value(3));
        // Index 0 is accepted from any position, and reading goes on with 1 after it.
        ASSERT_TRUE(in.read_frame(0, frame));
        EXPECT_EQ(frame.at(1).values[15], first_value(0));
        ASSERT_TRUE(in.read_frame(1, frame));
        EXPECT_EQ(in.num_sample(), 6u);

        EXPECT_TRUE(in.close());
        EXPECT_FALSE(in.is_open());
        EXPECT_FALSE(in.read_frame(2, frame));
    }
}

// Samples start inactive-or-active by Gq, with identity quaternions, before any frame.
TEST_F(TakeReader, DataMapHoldsOneFreshSamplePerRecord) {
    const info r = write_take({make_frame(2, kLa, 0)}, static_cast<int>(kLa));
    reader in(r, 0);
    frame_map frame;
    // A leftover key shows that make_data_map replaces the contents of the map and does not add to
    // them.
    frame[99] = {};
    ASSERT_TRUE(in.make_data_map(frame));
    ASSERT_EQ(frame.size(), 2u);
    const auto& node = frame.at(1);
    // The take records la without Gq, so its nodes start inactive.
    EXPECT_FALSE(node.active);
    EXPECT_EQ(node.flags, kLa);
    EXPECT_EQ(node.reserved, 0x101u);
    EXPECT_EQ(node.values[0], 1.0);
    EXPECT_EQ(node.values[62], 1.0);
    EXPECT_EQ(node.values[15], 0.0);
}

TEST_F(TakeReader, DerivedEulerAnglesAndTranslation) {
    frame_map frame = make_frame(3, kLq | kC, 0);
    // The quaternion (h, 0, h, 0) has its real part first. Cosine and sine of the half angle are
    // both 0.7071, which makes 45 degrees, so the rotation is 90 degrees about y.
    const double h = std::sqrt(0.5);
    frame.at(1).values[8] = 1.0;
    frame.at(1).values[9] = frame.at(1).values[10] = frame.at(1).values[11] = 0.0;
    frame.at(2).values[8] = h;
    frame.at(2).values[9] = 0.0;
    frame.at(2).values[10] = h;
    frame.at(2).values[11] = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
        frame.at(1).values[24 + i] = static_cast<double>(i + 1);
    }
    // Node 3 carries recorded angles, which stay as recorded.
    frame.at(3).flags = kLq | kR | kC;
    // These three fractions are exact in binary, so they pass through float32 unchanged and can be
    // compared with EXPECT_EQ.
    frame.at(3).values[12] = 0.25;
    frame.at(3).values[13] = 0.5;
    frame.at(3).values[14] = 0.75;
    // The take's mask must cover the channels of all three nodes. R is in it for node 3 alone.
    const info r = write_take({frame}, static_cast<int>(kLq | kR | kC));

    // The second argument names the channels to derive where a node did not record them.
    reader in(r, kR | kLt);
    ASSERT_TRUE(in.set_rotation_order(QTX::math::euler<double>::xyz));
    frame_map back;
    ASSERT_TRUE(in.make_data_map(back));
    ASSERT_TRUE(in.read_frame(0, back));
    const auto& n1 = back.at(1);
    // Derived channels are added to the node's flags, so they look the same as recorded ones.
    EXPECT_EQ(n1.flags, kLq | kC | kR | kLt);
    EXPECT_EQ(n1.values[12], 0.0);
    EXPECT_EQ(n1.values[13], 0.0);
    EXPECT_EQ(n1.values[14], 0.0);
    // Translation comes from the last three values of the C channel: slots 24 to 27 hold 1, 2, 3,
    // 4, and the leading 1 is left out.
    EXPECT_EQ(n1.values[21], 2.0);
    EXPECT_EQ(n1.values[22], 3.0);
    EXPECT_EQ(n1.values[23], 4.0);
    // A quarter turn about y, as near as float32 holds it.
    const auto& n2 = back.at(2);
    // Near a quarter turn the sine is almost flat, so an error of 1e-7 in it can move the angle by
    // about sqrt(2e-7), or 4e-4. The other two angles do not suffer from this and keep the tighter
    // bound.
    EXPECT_NEAR(n2.values[13], std::numbers::pi / 2, 1e-3);
    EXPECT_NEAR(n2.values[12], 0.0, 1e-6);
    EXPECT_NEAR(n2.values[14], 0.0, 1e-6);
    const auto& n3 = back.at(3);
    EXPECT_EQ(n3.values[12], 0.25);
    EXPECT_EQ(n3.values[13], 0.5);
    EXPECT_EQ(n3.values[14], 0.75);

    // Without the request nothing is derived.
    reader plain(r, 0);
    frame_map raw;
    ASSERT_TRUE(plain.make_data_map(raw));
    ASSERT_TRUE(plain.read_frame(0, raw));
    EXPECT_EQ(raw.at(1).flags, kLq | kC);
}

TEST(UnpackDataNode, ConsumesTheValuesOfItsChannels) {
    // The final 99 lies past the seven values the mask asks for and must stay unread.
    const float in[8] = {1, 2, 3, 4, 5, 6, 7, 99};
    QTX::track::basic_data_node<double> node;
    // Slot 4 belongs to neither channel in the mask, so this 42 must survive the call.
    node.values[4] = 42;
    // Bit 0x1 takes four floats into slots 0 to 3 and bit 0x10 takes three into slots 15 to 17.
    // The returned pointer is therefore in + 7, where the next node's values would begin.
    const float* end = QTX::veltra::bus_protocol::unpack_data_node(0x1 | 0x10, in, node);
    EXPECT_EQ(end, in + 7);
    EXPECT_EQ(node.flags, 0x11u);
    EXPECT_EQ(node.values[0], 1.0);
    EXPECT_EQ(node.values[3], 4.0);
    EXPECT_EQ(node.values[4], 42.0);
    EXPECT_EQ(node.values[15], 5.0);
    EXPECT_EQ(node.values[17], 7.0);
    // An empty mask consumes nothing but still replaces the flags.
    EXPECT_EQ(QTX::veltra::bus_protocol::unpack_data_node(0, in, node), in);
    EXPECT_EQ(node.flags, 0u);
}

// Streams of version 3 have 8-byte node records; plain, gzip and zlib forms read alike.
TEST_F(TakeReader, VersionThreeStreamsInEveryForm) {
    std::string bytes(128, '\0');
    const unsigned char magic[8] = {0x78, 0x78, 0x78, 0xFF, 0x69, 0x7A, 0x39, 0x05};
    std::memcpy(bytes.data(), magic, 8);
    put<std::int32_t>(bytes, 8, 3);
    put<std::uint32_t>(bytes, 28, 2);
    // The frame stride: 2 nodes with 4 floats of 4 bytes each make 32.
    put<std::uint32_t>(bytes, 32, 32);
    put<std::int32_t>(bytes, 40, 1);
    put<float>(bytes, 44, 0.02f);
    // Keys with a gap between them show that nodes are found by key and not by position.
    for (std::uint32_t key : {5u, 9u}) {
        append<std::uint32_t>(bytes, key);
        append<std::uint32_t>(bytes, 1);
    }
    ASSERT_EQ(bytes.size(), 128u + 16);
    for (int f = 0; f < 3; ++f) {
        for (int v = 0; v < 8; ++v) {
            // Values count up through a frame: key 5 gets 0 to 3 and key 9 gets 4 to 7, plus ten
            // times the frame number. The last value of key 9 is therefore 7, 17 and 27.
            append<float>(bytes, static_cast<float>(f * 10 + v));
        }
    }
    info r = record(2, 1);
    // No writer runs in this test, so the folder must be made by hand.
    fs::create_directories(r.working);
    // The record is the same for the three forms, so the reader has to tell them apart by the
    // stored bytes.
    for (const std::string& stored : {bytes, gzip_bytes(bytes), zlib_bytes(bytes)}) {
        take_test::write_bytes(file(r), stored);
        reader in(r, 0);
        ASSERT_TRUE(in.is_open());
        // The header holds a float32, and 0.02f widened to double is too far from the literal 0.02
        // for this comparison.
        EXPECT_DOUBLE_EQ(in.time_step(), static_cast<double>(0.02f));
        frame_map frame;
        ASSERT_TRUE(in.make_data_map(frame));
        // An 8-byte record has room for the key and the channels alone, so this value does not
        // come from the stream.
        EXPECT_EQ(frame.at(5).reserved, 0x0FFFFFFFu);
        for (int f = 0; f < 3; ++f) {
            ASSERT_TRUE(in.read_frame(static_cast<unsigned long>(f), frame));
            EXPECT_EQ(frame.at(9).values[3], f * 10 + 7.0);
        }
        EXPECT_FALSE(in.read_frame(3, frame));
        ASSERT_TRUE(in.read_frame(0, frame));
        EXPECT_EQ(frame.at(5).values[0], 0.0);
        EXPECT_EQ(frame.at(9).values[0], 4.0);
    }
}

// A frame the map cannot take whole changes nothing in it.
TEST_F(TakeReader, FrameThatFailsHalfWayIsDiscardedWhole) {
    const info r = write_take({make_frame(2, kGq, 0)}, static_cast<int>(kGq));
    reader in(r, 0);
    frame_map frame;
    ASSERT_TRUE(in.make_data_map(frame));
    // The stream still holds node 2, but the map no longer has a place for it. The -5.0 in node 1
    // would be overwritten if values were stored before the whole frame was known to fit.
    frame.erase(2);
    frame.at(1).values[0] = -5.0;
    EXPECT_FALSE(in.read_frame(0, frame));
    EXPECT_EQ(frame.at(1).values[0], -5.0);
    EXPECT_EQ(frame.at(1).flags, kGq);
}

// Damaged files: every failure is a false result or a reader that is not open, never a crash or
// a read past a buffer (the suite runs under AddressSanitizer).
TEST_F(TakeReader, DamagedStreamsAreRefused) {
    std::vector<frame_map> frames;
    for (std::uint64_t f = 0; f < 3; ++f) {
        frames.push_back(make_frame(2, kGq | kLa, f));
    }
    const info r = write_take(frames, static_cast<int>(kGq | kLa));
    const std::string good = take_test::file_bytes(file(r));
    const std::size_t frames_at = 128 + 64;
    const std::size_t stride = 2 * 7 * 4;
    // 192 bytes of header and node records plus 3 frames of 56 bytes make 360. The offsets used in
    // the cases below depend on this layout, so a change of format stops the test here.
    ASSERT_EQ(good.size(), frames_at + 3 * stride);

    // The three expectations follow the reader's stages: opening, making the map, and the number
    // of frames read. A bad header or missing node records fail at opening, while records or a
    // stride that contradict one another fail at the map.
    struct damage {
        const char* what;
        std::function<void(std::string&)> apply;
        bool open;
        bool map;
        int frames;
        // The start of the one line logged ("" for none).
        std::string log;
    };
    // The size is captured by value because the returned function outlives this call.
    const auto cut = [](std::size_t size) { return [size](std::string& b) { b.resize(size); }; };
    // A stream that cannot be opened or read says so once, with the file and the cause.
    const std::string refused = "failed to open take stream \"" + file(r).string() + "\", ";
    const std::string damaged =
        "take stream \"" + file(r).string() + "\" is damaged at frame 2 of 3";
    const std::string layout = "take stream \"" + file(r).string() + "\" cannot be played, ";
    // In the case with its last frame cut, 192 + 2 * 56 + 10 = 314 bytes remain. Two frames are
    // whole, and the log names byte 304, where the third begins.
    const std::vector<damage> cases = {
        {"empty file", cut(0), false, false, 0, refused},
        {"short header", cut(100), false, false, 0, refused + "the header cannot be read: "},
        {"no node records", cut(128), false, false, 0,
         refused + "the node records cannot be read: "},
        {"half the node records", cut(128 + 40), false, false, 0,
         refused + "the node records cannot be read: "},
        {"last frame cut", cut(frames_at + 2 * stride + 10), true, true, 2,
         damaged + " (byte " + std::to_string(frames_at + 2 * stride) + " unpacked), "},
        {"wrong magic", [](std::string& b) { b[3] = 0; }, false, false, 0,
         refused + "the file is no take stream"},
        {"more nodes than channels", [](std::string& b) { put<std::uint32_t>(b, 28, 3); }, false,
         false, 0, refused + "the stream holds 3 nodes, its take file lists 2"},
        {"no nodes", [](std::string& b) { put<std::uint32_t>(b, 28, 0); }, false, false, 0,
         refused + "the header names 0 nodes"},
        {"channel beyond the channel bits",
         [](std::string& b) { put<std::uint32_t>(b, 128 + 4, kGq | 0x10000000); }, true, false, 0,
         layout + "node record 0 (key 1) names bits that are no channel"},
        {"node channel outside the take's mask",
         [](std::string& b) { put<std::uint32_t>(b, 128 + 4, kGq | kLa | kC); }, true, false, 0,
         layout + "node record 0 (key 1) names channels its header does not"},
        {"duplicate node key", [](std::string& b) { put<std::uint32_t>(b, 128 + 32, 1); }, true,
         false, 0, layout + "node record 1 (key 1) repeats a key"},
        {"stride too large", [](std::string& b) { put<std::uint32_t>(b, 32, stride + 4); }, true,
         false, 0, layout + "its node records give frames of 56 bytes, its header 60"},
        {"huge stride", [](std::string& b) { put<std::uint32_t>(b, 32, 0xFFFFFFFF); }, true, false,
         0, layout + "its node records give frames of 56 bytes, its header 4294967295"},
        {"zero stride", [](std::string& b) { put<std::uint32_t>(b, 32, 0); }, true, false, 0,
         layout + "its header gives frames of 0 bytes"},
        {"no take channels", [](std::string& b) { put<std::int32_t>(b, 40, 0); }, true, false, 0,
         layout + "its header's channel mask names no channel"},
        {"take mask with foreign bits only",
         [](std::string& b) { put<std::int32_t>(b, 40, 0x70000000); }, true, false, 0,
         layout + "its header's channel mask names no channel"},
        {"old version over new records", [](std::string& b) { put<std::int32_t>(b, 8, 3); }, true,
         false, 0, layout + "its node records give frames of 28 bytes, its header 56"},
    };
    // The damage is done before compressing, so the gzip wrapper itself is intact and both forms
    // must give the same results and messages.
    for (const bool gzip : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (gzip ? " (gzip)" : ""));
            // Capturing starts before the reader is built, because opening can already log.
            take_test::log_capture log;
            std::string bytes = good;
            c.apply(bytes);
            take_test::write_bytes(file(r), gzip ? gzip_bytes(bytes) : bytes);
            reader in(r, kR | kLt);
            EXPECT_EQ(in.is_open(), c.open);
            frame_map frame;
            EXPECT_EQ(in.make_data_map(frame), c.map);
            int read = 0;
            // Runs even when the map was refused, which checks that no frame can be read after
            // that. The limit of 10 ends the loop if the reader does not stop by itself.
            while (read < 10 && in.read_frame(static_cast<unsigned long>(read), frame)) {
                ++read;
            }
            EXPECT_EQ(read, c.frames);
            const auto lines = log.take();
            // The cause first, then any line that said less before.
            if (!c.log.empty()) {
                ASSERT_FALSE(lines.empty());
                // Just the start is compared, since some messages go on with a cause that the
                // table leaves out.
                EXPECT_EQ(lines[0].text.substr(0, c.log.size()), c.log);
                EXPECT_LE(lines.size(), 2u);
            } else {
                EXPECT_TRUE(lines.empty());
            }
        }
    }
}

// Damage inside the compressed bytes: reading stops with false wherever the damage is found.
TEST_F(TakeReader, DamagedCompressedStreamsFailCleanly) {
    std::vector<frame_map> frames;
    for (std::uint64_t f = 0; f < 40; ++f) {
        frames.push_back(make_frame(4, 0x0FFFFFFF, f));
    }
    const info r = write_take(frames, 0x0FFFFFFF, 1);
    const std::string good = take_test::file_bytes(file(r));
    std::vector<std::string> damaged;
    // A gzip file ends in 8 bytes of checksum and length, so dropping 9 also loses the last byte
    // of compressed data. Twenty bytes leave little beyond the 10-byte gzip header.
    for (const std::size_t size : {good.size() / 2, good.size() - 9, std::size_t{20}}) {
        damaged.push_back(good.substr(0, size));
    }
    // These offsets hit the start of the compressed data, its middle and the checksum.
    for (const std::size_t at : {std::size_t{12}, good.size() / 3, good.size() - 6}) {
        std::string flipped = good;
        // XOR with a nonzero value changes the byte whatever it was.
        flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
        damaged.push_back(flipped);
    }
    for (const auto& bytes : damaged) {
        take_test::write_bytes(file(r), bytes);
        reader in(r, kR | kLt);
        frame_map frame;
        int read = 0;
        if (in.make_data_map(frame)) {
            while (read < 100 && in.read_frame(static_cast<unsigned long>(read), frame)) {
                ++read;
            }
        }
        // How many frames come out before the damage shows depends on the compressed data, so just
        // the upper bound is checked. The loop's limit of 100 leaves room for a surplus to be
        // noticed.
        EXPECT_LE(read, 40);
    }
}

TEST_F(TakeReader, RefusedStreamKeepsTheRecordsCount) {
    info r = record(2, 1);
    // No stream is written in this test, so 77 can come from nowhere but the record.
    r.num_frame = 77;
    reader missing(r, 0);
    EXPECT_FALSE(missing.is_open());
    // The time step is read from the stream's header, so without a stream it stays 0, while the
    // sample count falls back to the record.
    EXPECT_EQ(missing.time_step(), 0.0);
    EXPECT_EQ(missing.num_sample(), 77u);
    frame_map frame;
    EXPECT_FALSE(missing.make_data_map(frame));
    EXPECT_FALSE(missing.read_frame(0, frame));
}

} // namespace
