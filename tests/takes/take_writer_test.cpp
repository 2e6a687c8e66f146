/*
 * Drives the take writer inside a temporary folder and checks the outcome from three sides: the
 * raw bytes of the stream file, the take read back through the reader, and the record handed to
 * the writer. The writer keeps updating that record, so counts, stride, masks and times are read
 * from it while frames are written and afterwards. Writing goes open, write_frame per frame,
 * close; reading calls make_data_map before read_frame. The first accepted frame fixes the nodes
 * and channels of the stream, and later frames must match it.
 */
#include "foundation/path_time_text.hpp"
#include "take_test_support.hpp"
#include "takes/stream/take_reader.hpp"
#include "takes/stream/take_writer.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;

namespace {

using QTX::veltra::take::frame_map;
using QTX::veltra::take::info;
using QTX::veltra::take::reader;
using QTX::veltra::take::writer;
using take_test::make_frame;
using take_test::fs::path;

using namespace take_test::channel;
// Bit 31 is clear, so the cast to the record's signed channel_mask keeps the value positive.
constexpr std::uint32_t kAllChannels = 0x0FFFFFFF;
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Copies with memcpy because a field in a byte string need not be aligned for T. The value is
// taken in host byte order, and `at + sizeof(T)` must lie within the string, as no bounds are
// checked.
template <typename T> T field_at(const std::string& bytes, std::size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

class TakeWriter : public take_test::temp_folder_test {
protected:
    // The dated folder is not created here; open() has to make it. Every record of one test shares
    // this path, so a second take needs the first removed or another `working` folder.
    info record(std::size_t nodes, int mask, int flags = 0) const {
        return take_test::take_record(dir_ / "take" / "2025-03-07" / "0001", nodes, mask, flags);
    }
    static path stream_file(const info& r) { return r.working / r.stream_path; }
};

// A take written by the system reads back bit for bit as float32, plain and gzip, for one node
// and a whole suit.
TEST_F(TakeWriter, TakesReadBackBitForBit) {
    struct scenario {
        std::size_t nodes;
        int flags;
    };
    // Flags 1 selects the gzip stream and 0 the plain one.
    const std::vector<scenario> scenarios = {{1, 0}, {1, 1}, {63, 0}, {63, 1}};
    constexpr std::uint64_t kFrames = 25;
    for (const auto& s : scenarios) {
        SCOPED_TRACE(std::to_string(s.nodes) + " nodes, flags " + std::to_string(s.flags));
        std::error_code ec;
        // The scenarios share one stream path, and open() refuses a path that is already taken, so
        // the previous take has to go first.
        fs::remove_all(dir_ / "take", ec);
        info r = record(s.nodes, static_cast<int>(kAllChannels), s.flags);
        {
            writer w(r);
            ASSERT_TRUE(w.open());
            for (std::uint64_t f = 0; f < kFrames; ++f) {
                ASSERT_TRUE(w.write_frame(make_frame(s.nodes, kAllChannels, f)));
            }
            EXPECT_TRUE(w.close());
            EXPECT_FALSE(w.is_open());
        }
        EXPECT_EQ(r.version, 4u);
        EXPECT_EQ(r.num_node, s.nodes);
        EXPECT_EQ(r.num_frame, kFrames);
        // With all channels on, a node fills 66 float32 slots: 264 bytes a frame for one node,
        // 16632 for 63.
        EXPECT_EQ(r.frame_stride, s.nodes * 66 * 4);
        for (const auto& item : r.items) {
            EXPECT_EQ(item.channel_mask, static_cast<int>(kAllChannels));
        }
        const std::string bytes = take_test::file_bytes(stream_file(r));
        if (s.flags == 1) {
            EXPECT_EQ(bytes.substr(0, 2), "\x1F\x8B");
            // The outside check runs only where a gzip program is installed; elsewhere the reader
            // below still covers the stream.
            if (take_test::have_gzip_program()) {
                EXPECT_TRUE(take_test::gzip_accepts(stream_file(r)));
            }
        } else {
            // Header, node records, then frames with nothing between or after them: one node gives
            // 128 + 32 + 25 * 264 = 6760 bytes.
            EXPECT_EQ(bytes.size(), 128 + s.nodes * 32 + kFrames * r.frame_stride);
        }

        reader in(r, 0);
        ASSERT_TRUE(in.is_open());
        // The step is stored as float32, so it comes back as 0.01f widened to double, not as 0.01.
        EXPECT_DOUBLE_EQ(in.time_step(), static_cast<double>(0.01f));
        frame_map frame;
        ASSERT_TRUE(in.make_data_map(frame));
        ASSERT_EQ(frame.size(), s.nodes);
        for (std::uint64_t f = 0; f < kFrames; ++f) {
            ASSERT_TRUE(in.read_frame(f, frame));
            const frame_map expected = make_frame(s.nodes, kAllChannels, f);
            for (const auto& [key, node] : expected) {
                const auto& got = frame.at(key);
                ASSERT_EQ(got.flags, kAllChannels);
                EXPECT_EQ(got.reserved, node.reserved);
                for (std::size_t i = 0; i < node.values.size(); ++i) {
                    // The expected double takes the same trip through float32 as the stored one,
                    // so exact equality holds.
                    ASSERT_EQ(got.values[i],
                              static_cast<double>(static_cast<float>(node.values[i])))
                        << "frame " << f << " node " << key << " slot " << i;
                }
            }
        }
        // Frames count from 0, so index 25 is the first past the end.
        EXPECT_FALSE(in.read_frame(kFrames, frame));
    }
}

// The header and node records byte by byte, and where the first frame starts.
TEST_F(TakeWriter, HeaderAndNodeRecordLayout) {
    info r = record(3, static_cast<int>(kGq));
    r.uuid = kUuid;
    r.items[0].uuid = "9a0b1c2d-3e4f-4a5b-8c6d-7e8f90a1b2c3";
    r.items[1].uuid = "not a uuid";
    r.location = {47.5, 8.25, 410.0};
    r.geomagnetic = {21.5, 1.25, 43.0};
    // The 999 ns tail tells cutting from rounding: the header must hold 250123 microseconds, where
    // rounding would give 250124.
    r.start = QTX::format::time_point(std::chrono::seconds(1741356309) +
                                      std::chrono::nanoseconds(250123999));
    // With an end already set, the given start reaches the header. StartAndEndTimePoints sets only
    // a start, and there the first frame replaces it.
    r.end = r.start + std::chrono::seconds(1);
    writer w(r);
    ASSERT_TRUE(w.open());
    const frame_map frame = make_frame(3, kGq, 0);
    ASSERT_TRUE(w.write_frame(frame));
    ASSERT_TRUE(w.close());

    const std::string b = take_test::file_bytes(stream_file(r));
    ASSERT_EQ(b.size(), 128u + 3 * 32 + 48);
    EXPECT_EQ(b.substr(0, 8), std::string("\x78\x78\x78\xFF\x69\x7A\x39\x05", 8));
    EXPECT_EQ(field_at<std::int32_t>(b, 8), 4);
    // The sixteen uuid bytes stand in the order of the text, with no group byte-swapped.
    EXPECT_EQ(b.substr(12, 16),
              std::string("\x0f\x8f\xad\x5b\xd9\xcb\x46\x9f\xa1\x65\x70\x86\x77\x28\x95\x0e", 16));
    EXPECT_EQ(field_at<std::uint32_t>(b, 28), 3u);
    // Three nodes with four floats each: 3 * 4 * 4 = 48 bytes a frame.
    EXPECT_EQ(field_at<std::uint32_t>(b, 32), 48u);
    // Offset 36 holds the frame count the record had before open(), not the number written, so it
    // stays 0 although one frame follows.
    EXPECT_EQ(field_at<std::uint32_t>(b, 36), 0u);
    EXPECT_EQ(field_at<std::int32_t>(b, 40), 1);
    EXPECT_EQ(field_at<float>(b, 44), 0.01f);
    EXPECT_EQ(field_at<float>(b, 48), 47.5f);
    EXPECT_EQ(field_at<float>(b, 52), 8.25f);
    EXPECT_EQ(field_at<float>(b, 56), 410.0f);
    EXPECT_EQ(field_at<float>(b, 60), 21.5f);
    EXPECT_EQ(field_at<float>(b, 64), 1.25f);
    EXPECT_EQ(field_at<float>(b, 68), 43.0f);
    EXPECT_EQ(field_at<std::int64_t>(b, 72), 1741356309);
    EXPECT_EQ(field_at<std::int32_t>(b, 80), 250123);
    EXPECT_EQ(field_at<std::int32_t>(b, 84), 0);
    EXPECT_EQ(field_at<std::int32_t>(b, 88), 120);
    EXPECT_EQ(b.substr(92, 36), std::string(36, '\0'));

    for (std::size_t i = 0; i < 3; ++i) {
        // Records are 32 bytes each, in key order: the second starts at 160, the third at 192.
        const std::size_t at = 128 + 32 * i;
        EXPECT_EQ(field_at<std::uint32_t>(b, at), i + 1);
        EXPECT_EQ(field_at<std::uint32_t>(b, at + 4), kGq);
        EXPECT_EQ(field_at<std::uint32_t>(b, at + 8), 0x100 + i + 1);
        EXPECT_EQ(field_at<std::int32_t>(b, at + 28), 120);
    }
    EXPECT_EQ(b.substr(128 + 12, 16),
              std::string("\x9a\x0b\x1c\x2d\x3e\x4f\x4a\x5b\x8c\x6d\x7e\x8f\x90\xa1\xb2\xc3", 16));
    // A uuid that does not parse is stored as sixteen zero bytes and does not fail the take.
    EXPECT_EQ(b.substr(128 + 32 + 12, 16), std::string(16, '\0'));
    EXPECT_EQ(b.substr(128 + 64 + 12, 16), std::string(16, '\0'));

    // The first frame follows the records: each node's Gq as four floats.
    for (std::size_t n = 0; n < 3; ++n) {
        // Frames start at 128 + 3 * 32 = 224. Value 2 of the second node is at 224 + 16 + 8 = 248.
        for (std::size_t v = 0; v < 4; ++v) {
            EXPECT_EQ(field_at<float>(b, 224 + 16 * n + 4 * v),
                      static_cast<float>(frame.at(n + 1).values[v]));
        }
    }
}

// Nodes are recorded whether active or not; a node without a recorded channel gets a record with
// mask 0 and adds nothing to frames.
TEST_F(TakeWriter, InactiveNodesAndNodesWithoutChannels) {
    info r = record(3, static_cast<int>(kGq));
    frame_map frame = make_frame(3, kGq, 0);
    frame.at(2).active = false;
    // The take records only kGq, so masking this node's kLa leaves 0.
    frame.at(3).flags = kLa;
    writer w(r);
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.write_frame(frame));
    ASSERT_TRUE(w.close());
    // Only nodes 1 and 2 contribute, 16 bytes each.
    EXPECT_EQ(r.frame_stride, 32u);
    EXPECT_EQ(r.items[1].channel_mask, static_cast<int>(kGq));
    EXPECT_EQ(r.items[2].channel_mask, 0);

    reader in(r, 0);
    frame_map back;
    ASSERT_TRUE(in.make_data_map(back));
    ASSERT_TRUE(in.read_frame(0, back));
    EXPECT_EQ(back.at(2).flags, kGq);
    EXPECT_EQ(back.at(2).values[1], static_cast<double>(static_cast<float>(frame.at(2).values[1])));
    EXPECT_EQ(back.at(3).flags, 0u);
    EXPECT_FALSE(back.at(3).active);
}

TEST_F(TakeWriter, NothingRecordableWritesNothing) {
    info r = record(2, 0);
    writer w(r);
    ASSERT_TRUE(w.open());
    EXPECT_FALSE(w.write_frame(make_frame(2, kGq, 0)));
    EXPECT_FALSE(w.write_frame(frame_map{}));
    EXPECT_TRUE(w.close());
    // open() creates the file, but header and records wait for the first recordable frame, so a
    // take without one stays at zero bytes and still closes well.
    EXPECT_EQ(fs::file_size(stream_file(r)), 0u);
    EXPECT_EQ(r.num_frame, 0u);
}

TEST_F(TakeWriter, FrameTimes) {
    info stepped = record(2, static_cast<int>(kGq));
    {
        writer w(stepped);
        ASSERT_TRUE(w.open());
        for (std::uint64_t f = 0; f < 3; ++f) {
            ASSERT_TRUE(w.write_frame(make_frame(2, kGq, f)));
        }
        // Without kSystime a frame's time is its index times the step, so the third frame is at 2
        // * 0.01.
        EXPECT_DOUBLE_EQ(w.elapsed(), 0.02);
    }
    EXPECT_EQ(stepped.start_time, 0.0);
    EXPECT_DOUBLE_EQ(stepped.end_time, 0.02);
    EXPECT_EQ(stepped.num_frame, 3u);

    fs::remove_all(dir_ / "take");
    info timed = record(2, static_cast<int>(kGq | kSystime));
    frame_map frame = make_frame(2, kGq | kSystime, 0);
    // With kSystime recorded, the frame time comes from slot 50 of node 1. Node 2 keeps its
    // generated value there, so a time taken from it would fail the checks.
    frame.at(1).values[50] = 1234.5;
    writer w(timed);
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.write_frame(frame));
    EXPECT_EQ(timed.start_time, 1234.5);
    EXPECT_EQ(timed.end_time, 1234.5);
    frame.at(1).values[50] = 1234.75;
    ASSERT_TRUE(w.write_frame(frame));
    EXPECT_EQ(timed.start_time, 1234.5);
    EXPECT_EQ(timed.end_time, 1234.75);
}

TEST_F(TakeWriter, StartAndEndTimePoints) {
    info r = record(1, static_cast<int>(kGq));
    // This stale start must be dropped: the first frame sets start and end to one and the same
    // moment.
    r.start = QTX::veltra::utc_now() - std::chrono::hours(1);
    const auto before = QTX::veltra::utc_now();
    writer w(r);
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.write_frame(make_frame(1, kGq, 0)));
    EXPECT_EQ(r.start, r.end);
    EXPECT_GE(r.start, before);
    const auto first_end = r.end;
    // The pause lets the clock move on, since the next check needs a strictly later end.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(w.write_frame(make_frame(1, kGq, 1)));
    EXPECT_GT(r.end, first_end);
    EXPECT_EQ(r.start, first_end);
}

// A take rewritten from another keeps the source's frame count in the header and its end time.
TEST_F(TakeWriter, RewrittenTakeKeepsItsFrameCount) {
    info r = record(1, static_cast<int>(kGq));
    r.num_frame = 250;
    r.start = QTX::format::time_point(std::chrono::seconds(100));
    r.end = QTX::format::time_point(std::chrono::seconds(200));
    writer w(r);
    ASSERT_TRUE(w.open());
    // open() resets the record's own count, which then follows the frames written, while the
    // header keeps 250.
    EXPECT_EQ(r.num_frame, 0u);
    ASSERT_TRUE(w.write_frame(make_frame(1, kGq, 0)));
    ASSERT_TRUE(w.write_frame(make_frame(1, kGq, 1)));
    ASSERT_TRUE(w.close());
    EXPECT_EQ(r.end, QTX::format::time_point(std::chrono::seconds(200)));
    EXPECT_EQ(field_at<std::uint32_t>(take_test::file_bytes(stream_file(r)), 36), 250u);
}

// An existing recording, or a link planted where it would go, is never written over or through.
TEST_F(TakeWriter, NeverReplacesAnythingAtTheStreamPath) {
    take_test::log_capture log;
    info r = record(1, static_cast<int>(kGq));
    writer first(r);
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(first.write_frame(make_frame(1, kGq, 0)));
    ASSERT_TRUE(first.close());
    const std::string recorded = take_test::file_bytes(stream_file(r));

    writer second(r);
    EXPECT_FALSE(second.open());
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(take_test::file_bytes(stream_file(r)), recorded);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, config_test::kError);
    EXPECT_EQ(lines[0].text, "file \"" + stream_file(r).generic_string() +
                                 "\" already exists, can not open for writing");

    info linked = record(1, static_cast<int>(kGq));
    linked.working = dir_ / "linked";
    fs::create_directories(linked.working);
    // The link's target does not exist, so an open that followed the link would create
    // outside.bin.
    fs::create_symlink(dir_ / "outside.bin", stream_file(linked));
    writer third(linked);
    EXPECT_FALSE(third.open());
    EXPECT_FALSE(fs::exists(dir_ / "outside.bin"));

    writer never_opened(r);
    // Closing a writer that was never opened counts as success.
    EXPECT_TRUE(never_opened.close());
}

// Once the first frame fixes the layout, a frame with other nodes or channels is refused whole
// (one log line per take) and the stream keeps one frame size.
TEST_F(TakeWriter, FramesOfAnotherLayoutAreRefused) {
    take_test::log_capture log;
    // kLa is in the mask so that adding it to a later frame changes the recorded layout instead of
    // being masked away.
    info r = record(2, static_cast<int>(kGq | kLa));
    writer w(r);
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.write_frame(make_frame(2, kGq, 0)));

    frame_map more_nodes = make_frame(3, kGq, 1);
    frame_map other_keys = make_frame(2, kGq, 1);
    // Swapping key 2 for 7 keeps node count and frame size equal, so only comparing keys can catch
    // it.
    other_keys.erase(2);
    other_keys.emplace(7, make_frame(2, kGq, 1).at(2));
    frame_map more_channels = make_frame(2, kGq, 1);
    more_channels.at(2).flags = kGq | kLa;
    frame_map fewer_channels = make_frame(2, kGq, 1);
    fewer_channels.at(1).flags = kLa;
    for (const frame_map* f : {&more_nodes, &other_keys, &more_channels, &fewer_channels}) {
        EXPECT_FALSE(w.write_frame(*f));
    }
    ASSERT_TRUE(w.write_frame(make_frame(2, kGq, 2)));
    ASSERT_TRUE(w.close());
    EXPECT_EQ(r.num_frame, 2u);
    EXPECT_EQ(log.take().size(), 1u);

    reader in(r, 0);
    frame_map back;
    ASSERT_TRUE(in.make_data_map(back));
    ASSERT_TRUE(in.read_frame(0, back));
    ASSERT_TRUE(in.read_frame(1, back));
    // Refused frames leave no gap: the frame made with index 2 is stored as frame 1.
    EXPECT_EQ(back.at(1).values[0],
              static_cast<double>(static_cast<float>(make_frame(2, kGq, 2).at(1).values[0])));
    EXPECT_FALSE(in.read_frame(2, back));
}

// A full disk while recording ends as a failed close, never as a good take.
TEST_F(TakeWriter, FullDiskSurfacesAsFailedClose) {
    for (const int flags : {0, 1}) {
        std::error_code ec;
        fs::remove_all(dir_ / "take", ec);
        info r = record(63, static_cast<int>(kGq), flags);
        // A size cap stands in for the full disk, hence EFBIG below. Header and records alone take
        // 128 + 63 * 32 = 2144 bytes in the plain stream, already past 1000.
        take_test::file_size_limit limit(1000);
        ASSERT_TRUE(limit.ok());
        writer w(r);
        ASSERT_TRUE(w.open());
        // A few frames stay in the buffer until close, so the loss shows up there.
        for (std::uint64_t f = 0; f < 10; ++f) {
            ASSERT_TRUE(w.write_frame(make_frame(63, kGq, f)));
        }
        EXPECT_FALSE(w.close()) << "flags " << flags;
        // The cause stays readable after the failed close.
        EXPECT_EQ(w.error(), EFBIG);
    }
}

} // namespace
