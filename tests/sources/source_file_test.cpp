/*
 * Plays a small recorded take through the file source and checks each answer against the generator
 * in fixture_take, which computes the values a frame must hold. The first test proves the
 * recording itself equal to that generator, so a failure there also explains failures further
 * down. A playback is connected, given its period through read_eeprom, started and then read frame
 * by frame, and the helper connected covers the first two steps. The pacing tests put a fake clock
 * in place, so sleeps move simulated time and are recorded instead of being waited for.
 */
#include "configuration/configuration.hpp"
#include "configuration/configuration_log_capture.hpp"
#include "foundation/whole_file.hpp"
#include "sources/file/source_file.hpp"
#include "sources/source_test_support.hpp"
#include "takes/info/take_info.hpp"

#include <gtest/gtest.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace source_test;
using QTX::veltra::configuration_node;
using QTX::veltra::source::file;
using options_t = std::unordered_map<std::string, int>;
using fixture_take::kFrames;
using fixture_take::kNodes;

// A connected playback of the fixture whose period comes, as from the reader, from the node.
std::unique_ptr<file> connected(const options_t& options, double node_time_step = 0.01) {
    auto source = std::make_unique<file>(make_hub());
    // Callers assert the returned pointer before they use it, because a failed connect comes back
    // as null.
    if (!source->connect_to_source(kFixtureTake, options)) {
        return nullptr;
    }
    // One node is enough, since the period is taken from the first node of the list. read_eeprom
    // returns false for a take, yet the call still sets the period, so the false here is the
    // expected answer.
    std::vector<configuration_node> nodes(1);
    nodes[0].time_step = node_time_step;
    std::vector<imu_eeprom_t> records(1);
    EXPECT_FALSE(source->read_eeprom(nodes, records));
    return source;
}

TEST(FixtureTake, IsWhatTheToolWritesAndSmall) {
    QTX::veltra::take::info record;
    ASSERT_TRUE(record.load(kDataDir / kFixtureTake));
    // The controller's own channel counts here and is the last item, so the channel count is
    // larger than the number of nodes a playback delivers.
    EXPECT_EQ(record.num_node, fixture_take::kChannels);
    EXPECT_EQ(record.num_frame, kFrames);
    EXPECT_EQ(record.time_step, fixture_take::kTimeStep);
    EXPECT_EQ(record.channel_mask, fixture_take::kChannelMask);
    ASSERT_EQ(record.items.size(), fixture_take::kChannels);
    // The controller's own channel, as the hub records it, holds nothing.
    EXPECT_EQ(record.items.back().id, fixture_take::kBusId);
    EXPECT_EQ(record.items.back().key, fixture_take::kBusKey);
    EXPECT_EQ(record.items.back().channel_mask, 0);
    // The sum covers the entries directly in the directory and does not descend into
    // subdirectories.
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(kDataDir / "takes/fixture")) {
        bytes += entry.file_size();
    }
    EXPECT_LT(bytes, 1000000u);

    // Every recorded frame, in order, is the tool's frame.
    auto reader = QTX::veltra::take::manager::make_reader(record, fixture_take::kChannelMask);
    ASSERT_TRUE(reader && reader->is_open());
    QTX::veltra::take::frame_map frame;
    // make_data_map gives the frame one entry per channel, and read_frame then refills those same
    // entries, so one map serves the whole loop.
    ASSERT_TRUE(reader->make_data_map(frame));
    ASSERT_EQ(frame.size(), fixture_take::kChannels);
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(reader->read_frame(i, frame)) << i;
        const auto want = fixture_take::frame(i);
        for (const auto& [key, sample] : frame) {
            // want.at throws for a key the generator does not have, so an extra channel in the
            // recording fails the test instead of being passed over.
            ASSERT_TRUE(same_recorded_values(sample, want.at(key), fixture_take::kChannelMask))
                << "frame " << i << " key " << key;
        }
    }
    // Frames are numbered from 0 to kFrames - 1, so the index kFrames is the first one past the
    // end.
    EXPECT_FALSE(reader->read_frame(kFrames, frame));

    // The playback configuration: the controller and its three nodes below it.
    QTX::veltra::configuration playback;
    std::string text;
    ASSERT_TRUE(QTX::veltra::file_to_string(kDataDir / kFixturePlayback, text));
    ASSERT_TRUE(playback.read_string(text));
    const auto list = playback.get_list();
    ASSERT_EQ(list.size(), kNodes + 1);
    const auto bus = list.at(fixture_take::kBusId).get();
    EXPECT_TRUE(bus.bus);
    EXPECT_EQ(bus.source, std::string("file://") + kFixtureTake);
    for (std::size_t n = 0; n < kNodes; ++n) {
        const auto node = list.at(fixture_take::kIds[n]).get();
        EXPECT_EQ(node.parent, fixture_take::kBusId);
        // Node addresses count from 1: the node at index 0 has the controller's address followed
        // by "/1". The same numbers are the sample keys that playback hands out.
        EXPECT_EQ(node.source, bus.source + "/" + std::to_string(n + 1));
    }
}

TEST(SourceFile, OptionsSetTheAnswers) {
    struct option_case {
        options_t options;
        bool bus;
        bool accel;
        int mask;
    };
    // Without options the mask is 0x7713, which is 0x7000, 0x700 and 0x13 together, and each of
    // raw, sensor and output narrows it to one of these parts. With several set, raw wins over
    // sensor and sensor over output. A value turns its option on only above zero, so raw 2 acts
    // like raw 1 and raw -1 like no option at all.
    const option_case cases[] = {
        {{}, false, false, 0x7713},
        {{{"raw", 1}}, false, false, 0x7000},
        {{{"raw", 2}}, false, false, 0x7000},
        {{{"raw", 0}}, false, false, 0x7713},
        {{{"raw", -1}}, false, false, 0x7713},
        {{{"sensor", 1}}, false, false, 0x700},
        {{{"output", 1}}, false, false, 0x13},
        {{{"raw", 1}, {"sensor", 1}}, false, false, 0x7000},
        {{{"sensor", 1}, {"output", 1}}, false, false, 0x700},
        {{{"bus", 1}}, true, false, 0x7713},
        {{{"accel", 3}}, false, true, 0x7713},
        {{{"bus", 0}, {"accel", 0}, {"other", 1}}, false, false, 0x7713},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        // Each case has its own source, so the flags of one connect cannot show up in the answers
        // of the next.
        file source(make_hub());
        ASSERT_TRUE(source.connect_to_source(kFixtureTake, c.options));
        EXPECT_EQ(source.is_bus_source(), c.bus);
        EXPECT_EQ(source.is_accelerometer_source(), c.accel);
        EXPECT_EQ(source.compute_channel_mask(0), c.mask);
        EXPECT_EQ(source.compute_channel_mask(0x1), c.mask); // the request is ignored
    }
    // This source is never connected: the answers below do not depend on an open take. A requested
    // range of 8 and a requested period of 0.01 are both answered with 0.
    file source(make_hub());
    EXPECT_EQ(source.get_api_version(), 100000);
    EXPECT_EQ(source.get_plugin_api_version(), 400200);
    EXPECT_EQ(source.get_plugin_name(), "file");
    EXPECT_FALSE(source.is_realtime_source());
    EXPECT_EQ(source.get_hardware_version(), 0u);
    EXPECT_EQ(source.compute_gselect(8), 0.0);
    EXPECT_EQ(source.compute_time_step(0.01), 0.0);
    EXPECT_EQ(source.error_string(), "");
}

TEST(SourceFile, ConnectFailuresKeepAnEarlierTake) {
    // Without a hub the connect is refused by its return value.
    EXPECT_FALSE(file(nullptr).connect_to_source(kFixtureTake, {}));
    file source(make_hub());
    {
        // Each refusal says which file and why, before the reader's own line.
        config_test::log_capture log;
        EXPECT_FALSE(source.connect_to_source("takes/none/take.vTake", {}));
        // Starting without a take fails silently. The log below holds two lines for three refused
        // calls, one for each connect.
        EXPECT_FALSE(source.start_read_from_source({}));
        // A file that is there but no take information file.
        EXPECT_FALSE(source.connect_to_source(kFixturePlayback, {}));
        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "take file \"takes/none/take.vTake\" is not on the search path");
        // Only the two ends of the line are compared, which leaves the directory part of the path
        // open.
        EXPECT_TRUE(lines[1].text.starts_with("take file \""));
        EXPECT_TRUE(
            lines[1].text.ends_with("playback.vNode\" holds no take document that can be read"))
            << lines[1].text;
    }

    ASSERT_TRUE(source.connect_to_source(kFixtureTake, {}));
    std::vector<std::string> names;
    ASSERT_TRUE(source.get_channel_list(names));
    // The controller's own channel is in the recording but not in this list, which names the nodes
    // by their keys.
    EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "3"}));
    // The failing connect carries an option on purpose: it shows which parts of the source a
    // refusal changes and which it keeps.
    EXPECT_FALSE(source.connect_to_source("takes/none/take.vTake", {{"raw", 1}}));
    // The flags are those of the failed connect; the earlier take still plays.
    EXPECT_EQ(source.compute_channel_mask(0), 0x7000);
    ASSERT_TRUE(source.get_channel_list(names));
    ASSERT_TRUE(source.start_read_from_source({}));
    std::vector<node_t> frame;
    EXPECT_TRUE(source.read_frame(frame));
    EXPECT_EQ(frame.size(), kNodes);

    EXPECT_TRUE(source.close_source());
    // A second close has nothing left to close and says so by returning false.
    EXPECT_FALSE(source.close_source());
    // Both outputs still hold the results of the earlier calls, so finding them empty shows that a
    // failed call clears what it was handed.
    EXPECT_FALSE(source.get_channel_list(names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(source.read_frame(frame));
    EXPECT_TRUE(frame.empty());
}

TEST(SourceFile, PlaysEveryFrameThenLoopsOrEnds) {
    for (const bool loop : {true, false}) {
        SCOPED_TRACE(loop);
        // With realtime 0 no frame is waited for, so the whole take plays as fast as it can be
        // read.
        auto source = connected({{"realtime", 0}, {"loop", loop ? 1 : 0}});
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->start_read_from_source({}));
        std::vector<node_t> frame;
        for (std::uint64_t i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(source->read_frame(frame)) << i;
            ASSERT_EQ(frame.size(), kNodes);
            const auto want = fixture_take::frame(i);
            for (std::size_t n = 0; n < kNodes; ++n) {
                // Keys count from 1 while the index counts from 0, hence n + 1 both here and in
                // the lookup of the wanted sample.
                ASSERT_EQ(frame[n].key, n + 1);
                ASSERT_TRUE(frame[n].active);
                ASSERT_TRUE(
                    same_recorded_values(frame[n], want.at(n + 1), fixture_take::kChannelMask));
            }
        }
        if (loop) {
            // This is read number kFrames + 1, and it delivers frame 0 again without a failed read
            // in between.
            ASSERT_TRUE(source->read_frame(frame));
            EXPECT_TRUE(same_recorded_values(frame[0], fixture_take::sample(0, 0),
                                             fixture_take::kChannelMask));
        } else {
            EXPECT_FALSE(source->read_frame(frame));
            EXPECT_TRUE(frame.empty());
            // The end is lasting: reading again neither wraps around nor repeats the last frame.
            EXPECT_FALSE(source->read_frame(frame));
        }
    }
}

// The reader hands in the vector of its previous call, which another step may have shortened or
// lengthened: the output always holds exactly the take's samples.
TEST(SourceFile, OutputIsSizedToTheSamplesOnEveryFrame) {
    auto source = connected({{"realtime", 0}});
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->start_read_from_source({}));
    // Sizes 0 and 1 are shorter than a frame and 7 is longer, so the source has to grow the vector
    // in two cases and shrink it in one.
    for (const std::size_t handed_in : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        std::vector<node_t> frame(handed_in);
        for (auto& n : frame) {
            // No sample has the key 99, so an element the source left as it was would show up in
            // the key check.
            n.key = 99;
        }
        ASSERT_TRUE(source->read_frame(frame));
        ASSERT_EQ(frame.size(), kNodes);
        for (std::size_t n = 0; n < kNodes; ++n) {
            EXPECT_EQ(frame[n].key, n + 1);
        }
    }
}

// The take holds more channels than an option asks for: the samples carry only the asked ones,
// and their time step (dt, 0x10000) whatever is asked.
TEST(SourceFile, SamplesCarryTheChannelsOfTheOptions) {
    struct mask_case {
        options_t options;
        std::uint32_t flags;
    };
    // The expected flags are the mask of the option plus the time step bit: raw gives 0x7000 |
    // 0x10000 = 0x17000, and output gives 0x13 | 0x10000 = 0x10013.
    const mask_case cases[] = {
        {{{"realtime", 0}}, 0x17713},
        {{{"realtime", 0}, {"raw", 1}}, 0x17000},
        {{{"realtime", 0}, {"sensor", 1}}, 0x10700},
        {{{"realtime", 0}, {"output", 1}}, 0x10013},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        auto source = connected(c.options);
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->start_read_from_source({}));
        std::vector<node_t> frame;
        ASSERT_TRUE(source->read_frame(frame));
        ASSERT_EQ(frame.size(), kNodes);
        for (const auto& sample : frame) {
            EXPECT_EQ(sample.flags, c.flags);
            // The step in the sample is the one the take was recorded with, compared in single
            // precision.
            EXPECT_FLOAT_EQ(static_cast<float>(sample.values[QTX::track::kSlotDt]),
                            static_cast<float>(fixture_take::kTimeStep));
        }
    }
}

TEST(SourceFile, StopKeepsThePlaceAndQueriesAreHarmless) {
    auto source = connected({{"realtime", 0}});
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->start_read_from_source({}));
    std::vector<node_t> frame;
    ASSERT_TRUE(source->read_frame(frame));
    EXPECT_TRUE(source->stop_read_from_source());
    ASSERT_TRUE(source->start_read_from_source({}));
    ASSERT_TRUE(source->read_frame(frame));
    // Frame 0 was read before the stop, so the first frame after the new start is frame 1. A stop
    // and a start do not rewind the take.
    EXPECT_TRUE(
        same_recorded_values(frame[0], fixture_take::sample(0, 1), fixture_take::kChannelMask));

    // The list goes in with two nodes so that the emptying by enumerate can be seen. The
    // read_eeprom below therefore gets no node at all and must cope without a first one to take a
    // period from.
    std::vector<configuration_node> nodes(2);
    std::vector<imu_eeprom_t> records;
    EXPECT_FALSE(source->enumerate(nodes));
    EXPECT_TRUE(nodes.empty());
    EXPECT_FALSE(source->read_eeprom(nodes, records));
    EXPECT_FALSE(source->write_eeprom(nodes, records));
    EXPECT_FALSE(source->update_settings(imu_settings_t{}));
    EXPECT_FALSE(source->flush_stream());
    configuration_node node;
    std::string document;
    EXPECT_FALSE(source->get_tree_doc(node, document));
}

struct pacing_case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    options_t options;
    double node_time_step;
    // Seconds between frames, or 0 for none.
    double period;
};

class SourceFilePacing : public testing::TestWithParam<pacing_case> {};

// Frame k is due at start + k × period on the monotonic clock, whatever each frame's reading
// cost: the pacer sleeps towards absolute deadlines, so a slow frame shortens the next sleep.
TEST_P(SourceFilePacing, FramesAreDueOnTheSchedule) {
    const pacing_case& c = GetParam();
    // The clock has to be in place before the source starts its schedule. A sleep moves this clock
    // forward, so fifty frames pass without real waiting.
    fake_clock clock;
    auto source = connected(c.options, c.node_time_step);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->start_read_from_source({}));
    std::vector<node_t> frame;
    ASSERT_TRUE(source->read_frame(frame));
    // The first frame is delivered without a sleep, so the time right after it is the origin of
    // the schedule.
    const double start = fake_clock::seconds();
    for (int k = 1; k <= 50; ++k) {
        // With a period of 0.01, frame 1 sleeps 0.0095 after a cost of 0.0005, and frame 10 sleeps
        // only 0.006 after a cost of 0.004. Sleeping a full period each time would instead add up
        // all the costs and be 0.0425 seconds late at frame 50.
        fake_clock::advance(k % 10 == 0 ? 0.004 : 0.0005); // the cost of reading a frame
        ASSERT_TRUE(source->read_frame(frame));
        if (c.period > 0) {
            ASSERT_NEAR(fake_clock::seconds() - start, k * c.period, 1e-8) << k;
        }
    }
    if (c.period == 0) {
        // An unpaced playback does not sleep at all, not even for a zero duration.
        EXPECT_TRUE(fake_clock::sleeps.empty());
    }
    // A new start restarts the schedule from its first frame.
    ASSERT_TRUE(source->start_read_from_source({}));
    // Cleared after the start, so that only sleeps made by the next read are counted.
    fake_clock::sleeps.clear();
    ASSERT_TRUE(source->read_frame(frame));
    EXPECT_TRUE(fake_clock::sleeps.empty());
}

// Pacing is on by default and for a positive realtime value, and off for zero or a negative one. A
// node period of 0.0005, below one millisecond, also turns it off instead of being raised to a
// usable value.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceFilePacing,
    testing::Values(pacing_case{"default_100Hz", {}, 0.01, 0.01},
                    pacing_case{"realtime_option_on", {{"realtime", 1}}, 0.02, 0.02},
                    pacing_case{"realtime_off", {{"realtime", 0}}, 0.01, 0},
                    pacing_case{"realtime_negative", {{"realtime", -1}}, 0.01, 0},
                    pacing_case{"period_below_1ms", {}, 0.0005, 0}),
    [](const testing::TestParamInfo<pacing_case>& param) { return param.param.name; });

TEST(SourceFile, PeriodIsTakenOnceFromTheFirstNode) {
    fake_clock clock;
    file source(make_hub());
    ASSERT_TRUE(source.connect_to_source(kFixtureTake, {}));
    std::vector<configuration_node> nodes(1);
    std::vector<imu_eeprom_t> records(1);
    // The id is set only to make visible that read_eeprom resets the node it was given.
    nodes[0].id = "Hips";
    nodes[0].time_step = 0.02;
    EXPECT_FALSE(source.read_eeprom(nodes, records));
    EXPECT_EQ(nodes[0].id, ""); // handed back as a default node
    // Neither a second connect nor a later node changes the period.
    ASSERT_TRUE(source.connect_to_source(kFixtureTake, {}));
    nodes[0].time_step = 0.05;
    EXPECT_FALSE(source.read_eeprom(nodes, records));
    ASSERT_TRUE(source.start_read_from_source({}));
    std::vector<node_t> frame;
    ASSERT_TRUE(source.read_frame(frame));
    const double start = fake_clock::seconds();
    ASSERT_TRUE(source.read_frame(frame));
    // The gap is the 0.02 of the first node; had the later node counted, it would be 0.05.
    EXPECT_NEAR(fake_clock::seconds() - start, 0.02, 1e-8);
}

} // namespace
