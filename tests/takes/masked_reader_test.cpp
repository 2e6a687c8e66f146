/*
 * Checks masked_reader against a real take stream written to a temporary folder. The fixture
 * records one short take, and the tests open it through manager::make_reader, with and without the
 * masking wrapper, to compare flags and values. The wrapper is expected to narrow the flags of the
 * samples to the mask while keeping the values, frame order, rewinding and failures of the reader
 * it wraps.
 */
#include "take_test_support.hpp"
#include "takes/export/masked_reader.hpp"
#include "takes/stream/take_writer.hpp"
#include "takes/take_manager.hpp"

namespace {

namespace fs = std::filesystem;
using QTX::veltra::take::frame_map;
using QTX::veltra::take::info;
using QTX::veltra::take::manager;
using QTX::veltra::take::masked_reader;
using QTX::veltra::take::writer;
using take_test::make_frame;

using namespace take_test::channel;
// What an export reads: Gq, Lq, r, la, c, a, m, g, temp for a channel stream; Gq, Lq, r, c for a
// skeleton.
constexpr std::uint32_t kStreamMask = 3997;
// 141 is 128 + 8 + 4 + 1, and 3997 contains all of these bits. Its further bits match nothing in
// kRecorded, so the first two rows below expect the same flags.
constexpr std::uint32_t kNodeMask = 141;
constexpr std::uint32_t kRecorded = kGq | kGdq | kLq | kA | kDt;

class MaskedReader : public take_test::temp_folder_test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test runs on a half-written take.
    void SetUp() override {
        take_test::temp_folder_test::SetUp();
        record_ = take_test::take_record(dir_ / "t", 2, static_cast<int>(kRecorded));
        writer w(record_);
        ASSERT_TRUE(w.open());
        for (std::uint64_t f = 0; f < kFrames; ++f) {
            ASSERT_TRUE(w.write_frame(make_frame(2, kRecorded, f)));
        }
        ASSERT_TRUE(w.close());
    }

    static constexpr std::uint64_t kFrames = 4;
    info record_;
};

// The samples carry the requested channels that were recorded (and the derived ones asked for),
// frame after frame, with every value as the take reader reads it.
TEST_F(MaskedReader, SamplesCarryOnlyTheChannelsOfTheMask) {
    // kR is not recorded but derived while reading, so a row that asks for it expects it after a
    // frame and not yet after the map. The zero mask clears the flags, yet both samples must still
    // be present.
    const struct {
        std::uint32_t mask;
        std::uint32_t on_map;   // flags after make_data_map
        std::uint32_t on_frame; // flags after every read frame
    } rows[] = {
        {kStreamMask, kGq | kLq, kGq | kLq | kR},
        {kNodeMask, kGq | kLq, kGq | kLq | kR},
        {kA | kDt, kA | kDt, kA | kDt},
        {kRecorded | kR, kRecorded, kRecorded | kR},
        {0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mask);
        masked_reader in(manager::make_reader(record_, static_cast<int>(r.mask)), r.mask);
        // Read in step with the masked reader, from the same record and mask, to supply the
        // expected values.
        auto plain = manager::make_reader(record_, static_cast<int>(r.mask));
        ASSERT_TRUE(in.is_open());
        EXPECT_EQ(in.num_sample(), kFrames);
        EXPECT_EQ(in.time_step(), plain->time_step());
        frame_map frame;
        frame_map whole;
        ASSERT_TRUE(in.make_data_map(frame));
        ASSERT_TRUE(plain->make_data_map(whole));
        ASSERT_EQ(frame.size(), 2u);
        for (const auto& [key, sample] : frame) {
            EXPECT_EQ(sample.flags, r.on_map) << key;
        }
        for (std::uint64_t f = 0; f < kFrames; ++f) {
            ASSERT_TRUE(in.read_frame(f, frame));
            ASSERT_TRUE(plain->read_frame(f, whole));
            for (const auto& [key, sample] : frame) {
                EXPECT_EQ(sample.flags, r.on_frame) << key << " of frame " << f;
                // The plain reader reports the recorded channels whatever the mask is, and adds kR
                // on request; the narrowing is therefore the wrapper's work.
                EXPECT_EQ(whole.at(key).flags, kRecorded | (r.mask & kR)) << "the reader itself";
                EXPECT_EQ(sample.values, whole.at(key).values) << key << " of frame " << f;
            }
        }
    }
}

TEST_F(MaskedReader, KeepsTheReadersOrderRewindAndFailures) {
    masked_reader in(manager::make_reader(record_, static_cast<int>(kStreamMask)), kStreamMask);
    frame_map frame;
    EXPECT_FALSE(in.read_frame(0, frame)) << "before the frame map";
    ASSERT_TRUE(in.make_data_map(frame));
    ASSERT_TRUE(in.read_frame(0, frame));
    ASSERT_TRUE(in.read_frame(1, frame));
    const frame_map second = frame;
    EXPECT_FALSE(in.read_frame(3, frame)) << "frames are read in order";
    // The refused read must leave the samples of frame 1 as they were.
    EXPECT_EQ(frame.at(1).values, second.at(1).values);
    ASSERT_TRUE(in.read_frame(2, frame)) << "a refused index keeps the position";
    ASSERT_TRUE(in.read_frame(3, frame));
    EXPECT_FALSE(in.read_frame(4, frame)) << "past the last frame";
    ASSERT_TRUE(in.read_frame(0, frame));
    ASSERT_TRUE(in.read_frame(1, frame));
    EXPECT_EQ(frame.at(1).values, second.at(1).values);
    EXPECT_EQ(frame.at(1).flags, kGq | kLq | kR);
    EXPECT_TRUE(in.close());
    EXPECT_FALSE(in.is_open());
    EXPECT_FALSE(in.read_frame(2, frame));

    // A stream that cannot be read stays refused behind the mask.
    info missing = record_;
    missing.stream_path = "none.vStream";
    masked_reader refused(manager::make_reader(missing, static_cast<int>(kStreamMask)),
                          kStreamMask);
    EXPECT_FALSE(refused.is_open());
    EXPECT_FALSE(refused.make_data_map(frame));
    // The reads above filled this map, so a refused make_data_map has to hand back an empty one.
    EXPECT_TRUE(frame.empty());
}

} // namespace
