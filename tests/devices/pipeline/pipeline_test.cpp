/*
 * Drives the pipeline directly with hand-built nodes and a hub that records what it is given. A
 * test opens the pipeline with keys and one settings record per key, writes frames, and then looks
 * at both the published copies and the pipeline's own state. A written frame is converted from raw
 * counts where needed, smoothed if the system setting asks for it, run through the filter and,
 * once the warm-up is over, handed to the hub. Close ends the run and folds the learned gyroscope
 * bias into the settings. The conversion is also tested alone, by hardware generation.
 */
#include "devices/fusion/imu_impl_constants.hpp"
#include "devices/pipeline/pipeline.hpp"
#include "devices/pipeline/pipeline_channels.hpp"
#include "devices/pipeline/pipeline_convert.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using QTX::track::basic_data_node;
using QTX::veltra::pipeline;
using QTX::veltra::pipeline_frame;
using QTX::veltra::pipeline_hub;
using namespace QTX::veltra; // channel bits and slots
using node_t = basic_data_node<double>;

// Records what the pipeline hands to the hub.
class recording_hub : public pipeline_hub {
public:
    double get_connect_time() override { return connect_time; }
    // A name that is not in the map returns false and leaves value as it was, which is how a test
    // presents an absent setting.
    bool read_system_nvp(const std::string& name, std::string& value) override {
        const auto it = system.find(name);
        if (it == system.end()) {
            return false;
        }
        value = it->second;
        return true;
    }
    bool set_all(std::uint64_t source, std::uint64_t counter, pipeline_frame& frame) override {
        // The frame is stored by value, so a publication keeps its contents while the pipeline
        // goes on reusing its own frame.
        published.push_back({source, counter, frame});
        return true;
    }

    struct publication {
        std::uint64_t source;
        std::uint64_t counter;
        pipeline_frame frame;
    };
    double connect_time = 12.5;
    std::map<std::string, std::string> system;
    std::vector<publication> published;
};

// Serves both as the reference in the settings and as the field in the samples, so a sample built
// from it agrees with an unrotated node.
constexpr double kMagneticReference[3] = {18.42986297607422, 50.88959503173828, 5.592143535614014};

imu_settings_t make_settings(int hardware_version, std::int32_t filter_flags) {
    imu_settings_t s;
    // The defaults come first, since the lines below replace some of them. The calibration offsets
    // are not set here and stay at their initial zero.
    imu_settings_init(&s);
    s.hardware_version = hardware_version;
    s.h = 0.01f;
    s.gravity[1] = 1;
    for (int j = 0; j < 3; ++j) {
        s.magnetic[j] = static_cast<float>(kMagneticReference[j]);
    }
    for (int block = 0; block < 3; ++block) {
        for (int j = 0; j < 3; ++j) {
            // The pair for axis j is the offset at 2 * j and the scale at 2 * j + 1 inside its
            // block.
            s.calibrate[block * imu_calibrate_block + 2 * j + 1] = 1; // scale
        }
    }
    s.filter_flags = filter_flags;
    s.track_gyroscope_bias = 1;
    s.range_gyroscope = 2000;
    return s;
}

// A still node in raw counts of hardware 15: gravity along the reference, the field along its
// reference, the gyroscope reading `gyro_counts`.
node_t raw_sample(std::uint64_t key, double gyro_counts = 0) {
    node_t n;
    n.key = key;
    n.flags = kChannelAccRaw | kChannelMagRaw | kChannelGyroRaw;
    n.values[kSlotAccRaw + 1] = 32767.5 / 4; // 0.25 on the unit range
    for (int j = 0; j < 3; ++j) {
        // At hardware 15 the conversion divides by 32767.5, so the calibrated field keeps the
        // direction of the reference but not its length.
        n.values[kSlotMagRaw + j] = kMagneticReference[j];
        n.values[kSlotGyroRaw + j] = gyro_counts;
    }
    return n;
}

// Lists the keys in the frame's own iteration order. The tests compare against ascending keys, so
// they check the order as well as the contents.
std::vector<std::uint64_t> frame_keys(const pipeline& p) {
    std::vector<std::uint64_t> out;
    for (const auto& [key, node] : p.frame) {
        out.push_back(key);
    }
    return out;
}

// Source key 1 is not among the nodes and gets an entry of its own, while source key 5 already is
// one and adds nothing. There is one filter state per node, none for the extra source entry.
TEST(Pipeline, OpenBuildsTheFrameWithTheSourceEntry) {
    const std::vector<imu_settings_t> two(2, make_settings(15, 7));
    // Opening needs no hub: without one there is no system setting to read and no prefilter is
    // made.
    pipeline p(1, nullptr);
    ASSERT_TRUE(p.open({5, 7}, two));
    EXPECT_EQ(frame_keys(p), (std::vector<std::uint64_t>{1, 5, 7}));
    for (const auto& [key, n] : p.all()) {
        EXPECT_EQ(n.key, key);
        EXPECT_FALSE(n.active);
        EXPECT_EQ(n.flags, 0u);
        // These slots hold 1 straight after open although the flags are still clear, so a value
        // being present says nothing about whether it was delivered.
        for (const std::size_t w : {0, 4, 8, 62}) {
            EXPECT_EQ(n.values[w], 1);
        }
    }
    EXPECT_EQ(p.states.size(), 2u);
    EXPECT_TRUE(p.prefilters.empty());

    pipeline q(5, nullptr);
    ASSERT_TRUE(q.open({5, 7}, two));
    EXPECT_EQ(frame_keys(q), (std::vector<std::uint64_t>{5, 7}));
}

// Covers empty lists, lists of different lengths and a repeated key. After each refusal the
// pipeline must be as before, which is why the later valid open on the same object succeeds.
TEST(Pipeline, OpenRefusesBadInputAndLeavesNoHalfState) {
    const auto s = make_settings(15, 7);
    pipeline p(1, nullptr);
    EXPECT_FALSE(p.open({}, {s}));
    EXPECT_FALSE(p.open({5}, {}));
    // One settings record per key.
    EXPECT_FALSE(p.open({5, 7}, {s}));
    EXPECT_FALSE(p.open({5}, {s, s}));
    EXPECT_FALSE(p.open({5, 7, 5}, {s, s, s}));
    EXPECT_TRUE(p.frame.empty());
    ASSERT_TRUE(p.open({5, 7}, {s, s}));
    // Already open: the keys are in the frame.
    EXPECT_FALSE(p.open({9, 7}, {s, s}));
    // Key 9 was new but came in the refused call, so it must not have been added before the clash
    // on 7 was found.
    EXPECT_EQ(frame_keys(p), (std::vector<std::uint64_t>{1, 5, 7}));
}

TEST(Pipeline, PrefilterFollowsTheSystemSetting) {
    struct prefilter_case {
        const char* value; // null: not set
        bool enabled;
        double noise;
    };
    // The noises fit 10^(8a - 8) with a raised to at least 0: 0.5 gives 1e-4, 0.75 gives 1e-2, and
    // -2 counts as 0 and gives 1e-8. Values from 1 up, non-finite values and text that is not
    // wholly a number leave the prefilter off.
    const prefilter_case cases[] = {
        {"0.5", true, 1e-4}, {"0", true, 1e-8}, {"-2", true, 1e-8},  {"0.75", true, 1e-2},
        {"1", false, 0},     {"1.5", false, 0}, {"abc", false, 0},   {"0.5x", false, 0},
        {"nan", false, 0},   {"inf", false, 0}, {nullptr, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
        auto hub = std::make_shared<recording_hub>();
        if (c.value != nullptr) {
            hub->system["imu_prefilter_a"] = c.value;
        }
        pipeline p(1, hub);
        ASSERT_TRUE(p.open({5, 7}, std::vector<imu_settings_t>(2, make_settings(15, 7))));
        if (!c.enabled) {
            EXPECT_TRUE(p.prefilters.empty());
            continue;
        }
        // Two nodes with nine calibrated values each: three axes for accelerometer, magnetometer
        // and gyroscope.
        ASSERT_EQ(p.prefilters.size(), 18u);
        for (const auto& kf : p.prefilters) {
            // The tolerance scales with the expected noise, because a fixed one wide enough for
            // 1e-2 would hide an error at 1e-8.
            EXPECT_NEAR(kf.q, c.noise, c.noise * 1e-12);
            EXPECT_EQ(kf.r, 0.01);
            EXPECT_EQ(kf.p, 1);
            EXPECT_EQ(kf.x, 0);
        }
    }
}

TEST(PipelineConvert, RawCountsByHardwareGeneration) {
    // One conversion with its input words and expected results, both in the order accelerometer,
    // magnetometer, gyroscope, temperature. added_flags are the bits the conversion itself sets,
    // and raw_mg_zeroed says that it clears the raw magnetometer and gyroscope words.
    struct convert_case {
        const char* what;
        int hardware;
        std::uint32_t raw_flags;
        double raw[10]; // A, M, G, Temp
        float acc_bias, mag_scale;
        double expect[10]; // a, m, g, temp
        std::uint32_t added_flags;
        bool raw_mg_zeroed;
    };
    const double h = 32767.5;
    const std::uint32_t all_raw = kChannelAccRaw | kChannelMagRaw | kChannelGyroRaw;
    const std::uint32_t amg = kChannelAcc | kChannelMag | kChannelGyro;
    // The magnetometer scales are chosen to overshoot so that the clamp shows: 900 is cut to 800,
    // 200 to 130 for version 13, and 150 to 100 for version 10. Version 9 counts from a midpoint,
    // so 4095 becomes (4095 - 2047.5) / 2047.5 = 1 and 0 becomes -1. For version 5 a temperature
    // count of 1000 gives 80.586 - 50 = 30.586. Versions 13 and 15 add no channel bits here; the
    // older ones do.
    const convert_case cases[] = {
        {"v15 unit",
         15,
         all_raw,
         {h, 0, 0, h / 2, 0, 0, 0, -h, 0, 0},
         0,
         1,
         {1, 0, 0, 0.5, 0, 0, 0, -1, 0, 0},
         0,
         false},
        {"v15 magnetometer clamp",
         15,
         all_raw,
         {0, 0, 0, h, -h, 0, 0, 0, 0, 0},
         0,
         900,
         {0, 0, 0, 800, -800, 0, 0, 0, 0, 0},
         0,
         false},
        {"v15 accelerometer bias",
         15,
         kChannelAccRaw,
         {h, 0, 0, 5, 5, 5, 5, 5, 5, 0},
         0.25f,
         1,
         {0.75, -0.25, -0.25, 0, 0, 0, 0, 0, 0, 0},
         0,
         false},
        {"v13 12-bit magnetometer",
         13,
         all_raw,
         {0, 0, 0, 2047.5, 0, 0, 0, 0, 0, 0},
         0,
         200,
         {0, 0, 0, 130, 0, 0, 0, 0, 0, 0},
         0,
         false},
        {"v12 magnetometer",
         12,
         all_raw | kChannelTempRaw,
         {16383.5, 0, 0, h, 0, 0, h, 0, 0, 0},
         0,
         900,
         {1, 0, 0, 800, 0, 0, 1, 0, 0, 3999.8779296875},
         amg | kChannelTemp,
         false},
        {"v10 magnetometer",
         10,
         all_raw,
         {0, 0, 0, 2047.5, 0, 0, 0, 0, 0, 0},
         0,
         150,
         {0, 0, 0, 100, 0, 0, 0, 0, 0, 0},
         amg,
         false},
        {"v11 accelerometer only",
         11,
         kChannelAccRaw | kChannelTempRaw,
         {16383.5, 0, 0, 7, 7, 7, 7, 7, 7, 100},
         0,
         1,
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 100 * 0.01250038148136845 + 3999.8779296875},
         kChannelAcc | kChannelTemp,
         true},
        {"v9 midpoint",
         9,
         all_raw,
         {2047.5, 4095, 0, 2047.5, 2047.5, 2047.5, 4095, 0, 2047.5, 0},
         0,
         1,
         {0, 1, -1, 0, 0, 0, 1, -1, 0, 0},
         amg,
         false},
        {"v5 temperature",
         5,
         kChannelAccRaw | kChannelTempRaw,
         {2047.5, 2047.5, 2047.5, 9, 9, 9, 9, 9, 9, 1000},
         0,
         1,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 1000 * 0.08058608058608059 - 50},
         amg | kChannelTemp,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        imu_settings_t s = make_settings(c.hardware, 7);
        for (int j = 0; j < 3; ++j) {
            // The bias goes to the accelerometer offsets and the scale to the magnetometer alone.
            // With bias 0.25 a full-scale axis reads 0.75 and the two idle axes -0.25.
            s.calibrate[2 * j] = c.acc_bias;
            s.calibrate[imu_calibrate_block + 2 * j + 1] = c.mag_scale;
        }
        node_t n;
        n.flags = c.raw_flags;
        // The ten raw words lie next to each other from kSlotAccRaw on, so one copy fills all the
        // sensors and the temperature.
        std::copy(c.raw, c.raw + 10, n.values.begin() + kSlotAccRaw);
        n.values[kSlotAcc + 4] = 99; // stale calibrated values must not survive
        pipeline_convert_raw(&n, &s);
        for (int k = 0; k < 10; ++k) {
            EXPECT_NEAR(n.values[kSlotAcc + k], c.expect[k], 1e-9) << "value " << k;
        }
        // The delivered raw bits survive the conversion, so whoever reads the node can still tell
        // what the sensor sent.
        EXPECT_EQ(n.flags, c.raw_flags | c.added_flags);
        // Words 3 to 8 are the raw magnetometer and gyroscope. They must come back unchanged
        // except in the version 11 case, which delivers the accelerometer without them.
        for (int k = 3; k < 9; ++k) {
            EXPECT_EQ(n.values[kSlotAccRaw + k], c.raw_mg_zeroed ? 0 : c.raw[k]);
        }
    }
}

TEST(Pipeline, WarmUpPublishesNothingThenOrientedSamples) {
    auto hub = std::make_shared<recording_hub>();
    pipeline p(1, hub);
    const std::int32_t flags = 0x7 | 0x40; // full mode with the error figure
    ASSERT_TRUE(p.open({5, 7}, std::vector<imu_settings_t>(2, make_settings(15, flags))));
    const std::uint32_t warmup = p.states[0].warmup;
    ASSERT_EQ(warmup, 100u);
    const std::vector<node_t> frame{raw_sample(5), raw_sample(7)};
    // During the warm-up write_frame returns true and the filter runs, but the hub is not called
    // and the counter stays at zero. Success therefore does not mean that a frame was published.
    for (std::uint32_t i = 0; i < warmup; ++i) {
        ASSERT_TRUE(p.write_frame(frame, {}));
    }
    EXPECT_TRUE(hub->published.empty());
    EXPECT_EQ(p.frame_counter, 0u);

    // Changed after the warm-up to show that the time is asked for when the frame goes out, not
    // remembered from open, when it was 12.5.
    hub->connect_time = 99.25;
    ASSERT_TRUE(p.write_frame(frame, {}));
    ASSERT_EQ(hub->published.size(), 1u);
    const auto& first = hub->published[0];
    EXPECT_EQ(first.source, 1u);
    EXPECT_EQ(first.counter, 1u);
    const node_t& source = first.frame.at(1);
    EXPECT_EQ(source.flags, kChannelDt | kChannelTimestamp | kChannelSystime);
    EXPECT_NEAR(source.values[kSlotDt], 0.01, 1e-9);
    // Time is the count of earlier publications times the step, so warm-up frames do not add to
    // it: zero for counter 1 and 0.01 for counter 2.
    EXPECT_EQ(source.values[kSlotTimestamp], 0);
    EXPECT_EQ(source.values[kSlotSystime], 99.25);
    for (const std::uint64_t key : {5u, 7u}) {
        const node_t& n = first.frame.at(key);
        EXPECT_TRUE(n.active);
        // The time step bit is not among the node's flags, although the slot itself is filled, as
        // the check of kSlotDt below shows.
        const std::uint32_t expected = kChannelAccRaw | kChannelMagRaw | kChannelGyroRaw |
                                       kChannelGq | kChannelEm | kChannelAcc | kChannelMag |
                                       kChannelGyro;
        EXPECT_EQ(n.flags, expected);
        // A still node aligned with both references is not rotated.
        EXPECT_NEAR(std::fabs(n.values[kSlotGq]), 1, 1e-3);
        // The raw 32767.5 / 4 divided by 32767.5, with scale 1 and offset 0.
        EXPECT_NEAR(n.values[kSlotAcc + 1], 0.25, 1e-12);
        EXPECT_NEAR(n.values[kSlotDt], 0.01, 1e-9);
    }

    ASSERT_TRUE(p.write_frame(frame, {}));
    ASSERT_EQ(hub->published.size(), 2u);
    EXPECT_EQ(hub->published[1].counter, 2u);
    EXPECT_NEAR(hub->published[1].frame.at(1).values[kSlotTimestamp], 0.01, 1e-9);
}

TEST(Pipeline, CounterSkipsZeroWhenItWraps) {
    auto hub = std::make_shared<recording_hub>();
    pipeline p(1, hub);
    ASSERT_TRUE(p.open({5}, {make_settings(15, 0x1)})); // accelerometer only: no warm-up
    // Adding one to the largest value wraps to zero, and the counter then moves on to 1, so a
    // published frame does not carry zero.
    p.frame_counter = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(p.write_frame({raw_sample(5)}, {}));
    ASSERT_EQ(hub->published.size(), 1u);
    EXPECT_EQ(hub->published[0].counter, 1u);
}

// The number of nodes must match the number of opened keys, both ways, and the live settings must
// be empty or just as many. A refused call publishes nothing and leaves the pipeline usable: the
// valid call at the end of the series still succeeds.
TEST(Pipeline, WriteFrameRefusesMismatchedInput) {
    auto hub = std::make_shared<recording_hub>();
    pipeline p(1, hub);
    const auto s = make_settings(15, 0x1);
    ASSERT_TRUE(p.open({5, 7}, {s, s}));
    EXPECT_FALSE(p.write_frame({}, {}));
    EXPECT_FALSE(p.write_frame({raw_sample(5)}, {}));
    EXPECT_FALSE(p.write_frame({raw_sample(5), raw_sample(7), raw_sample(9)}, {}));
    // Live settings, when given, must cover every node.
    EXPECT_FALSE(p.write_frame({raw_sample(5), raw_sample(7)}, {s}));
    EXPECT_FALSE(p.write_frame({raw_sample(5), raw_sample(7)}, {s, s, s}));
    EXPECT_TRUE(hub->published.empty());
    EXPECT_TRUE(p.write_frame({raw_sample(5), raw_sample(7)}, {s, s}));

    // A missing hub does not stop open, but write_frame then has nowhere to publish and reports
    // failure.
    pipeline no_hub(1, nullptr);
    ASSERT_TRUE(no_hub.open({5}, {s}));
    EXPECT_FALSE(no_hub.write_frame({raw_sample(5)}, {}));
}

// update_frame checks the length of the live settings itself, with no hub involved. An empty list
// is accepted and means that none were given.
TEST(Pipeline, UpdateFrameRefusesLiveSettingsOfAnotherLength) {
    pipeline p(1, nullptr);
    const auto s = make_settings(15, 0x1);
    ASSERT_TRUE(p.open({5, 7}, {s, s}));
    bool changed = false;
    EXPECT_FALSE(p.update_frame({s}, 0, changed));
    EXPECT_FALSE(p.update_frame({s, s, s}, 0, changed));
    EXPECT_TRUE(p.update_frame({s, s}, 0, changed));
    EXPECT_TRUE(p.update_frame({}, 0, changed));
}

TEST(Pipeline, InputOrientationFlagStartsTheStepFromTheSamplesOrientation) {
    // Gyroscope only at rest: the step keeps the orientation it starts from. With 0x100 that is
    // the sample's own Gq values (its Gq bit clear); without, the filter's own identity.
    const double given[4] = {0.6, 0, 0.8, 0};
    for (const std::int32_t flags : {0x4 | 0x100, 0x4}) {
        SCOPED_TRACE(flags);
        auto hub = std::make_shared<recording_hub>();
        pipeline p(1, hub);
        ASSERT_TRUE(p.open({5}, {make_settings(15, flags)}));
        node_t n = raw_sample(5);
        // The values go in without setting the Gq bit. With the bit set the orientation would
        // count as delivered and the filter step would be skipped.
        std::copy(given, given + 4, n.values.begin() + kSlotGq);
        ASSERT_TRUE(p.write_frame({n}, {}));
        ASSERT_EQ(hub->published.size(), 1u);
        const node_t& out = hub->published[0].frame.at(5);
        ASSERT_TRUE(out.flags & kChannelGq);
        const bool from_sample = (flags & 0x100) != 0;
        for (int j = 0; j < 4; ++j) {
            // Without the flag the given values must leave no trace: the result is the identity 1,
            // 0, 0, 0.
            const double expected = from_sample ? given[j] : (j == 0 ? 1 : 0);
            EXPECT_NEAR(out.values[kSlotGq + j], expected, 1e-12) << j;
        }
    }
}

TEST(Pipeline, EachNodeIsProcessedAsItsChannelsSay) {
    // One node as it is delivered and as it must be published. The flags choose the path: raw bits
    // lead to conversion, sensor values without an orientation lead to the filter, and anything
    // else passes through.
    struct node_case {
        const char* what;
        int hardware;
        std::int32_t filter_flags;
        std::uint32_t flags; // as delivered
        double a_y;          // delivered a (or raw A) y value
        bool filtered;       // the filter ran
        std::uint32_t published_flags;
        double published_a_y;
    };
    const std::uint32_t raw = kChannelAccRaw | kChannelMagRaw | kChannelGyroRaw;
    const std::uint32_t amg = kChannelAcc | kChannelMag | kChannelGyro;
    const node_case cases[] = {
        // Calibrated values as delivered are not converted again.
        {"calibrated", 15, 0x1, kChannelAcc, 0.5, true, kChannelAcc | kChannelGq, 0.5},
        // An orientation as delivered stands: no filter step.
        {"oriented", 15, 0x1, kChannelAcc | kChannelGq, 0.5, false, kChannelAcc | kChannelGq, 0.5},
        // No sensor values at all: left alone.
        {"no sensors", 15, 0x1, kChannelTemp, 0.5, false, kChannelTemp, 0},
        // A failing step (magnetometer alone) writes no orientation; the frame still goes out.
        {"failed step", 15, 0x2, raw, 32767.5 / 4, false, raw | amg, 0.25},
        // Newer generations leave the temperature value as delivered and set the bits after
        // the step.
        {"v13 temperature", 13, 0x1, raw | kChannelTempRaw, 32767.5 / 4, true,
         raw | kChannelTempRaw | amg | kChannelTemp | kChannelGq, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto hub = std::make_shared<recording_hub>();
        pipeline p(1, hub);
        ASSERT_TRUE(p.open({5}, {make_settings(c.hardware, c.filter_flags)}));
        node_t n;
        n.key = 5;
        n.flags = c.flags;
        // The test value goes where the flags say the sensor data is. In the case without sensors
        // it lands in the raw slot with no bit set, so it is not converted and the calibrated slot
        // stays 0.
        const std::size_t a_slot = (c.flags & kChannelAcc) != 0 ? kSlotAcc : kSlotAccRaw;
        n.values[a_slot + 1] = c.a_y;
        n.values[kSlotGq] = 0.5; // an orientation the filter would replace
        n.values[kSlotTemp] = 21.5;
        n.values[kSlotTempRaw] = 700;
        ASSERT_TRUE(p.write_frame({n}, {}));
        ASSERT_EQ(hub->published.size(), 1u);
        const node_t& out = hub->published[0].frame.at(5);
        EXPECT_EQ(out.flags, c.published_flags);
        EXPECT_NEAR(out.values[kSlotAcc + 1], c.published_a_y, 1e-12);
        // The state counts successful steps: it stays at zero when the step is skipped and also
        // when it fails.
        EXPECT_EQ(p.states[0].counter, c.filtered ? 1u : 0u);
        // 0.5 marks the orientation slot as untouched, so a different value afterwards proves that
        // the filter wrote it.
        EXPECT_EQ(out.values[kSlotGq] != 0.5, c.filtered);
        // For version 13 the temperature bit is added, yet the delivered 21.5 stands and the raw
        // 700 is not converted over it.
        EXPECT_EQ(out.values[kSlotTemp], 21.5);
    }
}

TEST(Pipeline, NodesWithATimeStepCarryTheFrameTime) {
    auto hub = std::make_shared<recording_hub>();
    pipeline p(1, hub);
    auto slow = make_settings(15, 0x1);
    // A different period for the second node, so that the frame has two time steps to choose from.
    slow.h = 0.02f;
    ASSERT_TRUE(p.open({5, 7}, {make_settings(15, 0x1), slow}));
    node_t timed = raw_sample(5);
    // The time step bit is what makes this node receive a timestamp and a system time; the other
    // node goes without it and gets neither.
    timed.flags |= kChannelDt;
    timed.values[kSlotDt] = 0.004;
    // Set by hand so that the timestamps are not zero: 10 * 0.004 = 0.04 for the node and 10 *
    // 0.02 = 0.2 for the frame.
    p.frame_counter = 10;
    ASSERT_TRUE(p.write_frame({timed, raw_sample(7)}, {}));
    const pipeline_frame& f = hub->published.at(0).frame;
    const node_t& n = f.at(5);
    EXPECT_TRUE(n.flags & kChannelTimestamp);
    EXPECT_TRUE(n.flags & kChannelSystime);
    // The delivered time step, before the filter's own replaces it.
    EXPECT_NEAR(n.values[kSlotTimestamp], 10 * 0.004, 1e-15);
    EXPECT_EQ(n.values[kSlotSystime], 12.5);
    EXPECT_NEAR(n.values[kSlotDt], 0.01, 1e-9);
    EXPECT_FALSE(f.at(7).flags & kChannelTimestamp);
    // The frame's time step is the largest of the nodes'.
    EXPECT_NEAR(f.at(1).values[kSlotDt], 0.02, 1e-9);
    // The float 0.02f is off by about 4.5e-10, which the factor 10 raises to 4.5e-9, so the
    // tolerance has to be wider than for the step itself.
    EXPECT_NEAR(f.at(1).values[kSlotTimestamp], 10 * 0.02, 1e-7);
}

// With source 7 among the nodes no extra entry exists to hold the frame time. It goes to the entry
// with the lowest key, here 5, even though 7 was opened and written first.
TEST(Pipeline, SourceThatIsANodeCarriesTheFrameTimeInTheFirstEntry) {
    auto hub = std::make_shared<recording_hub>();
    pipeline p(7, hub);
    const auto s = make_settings(15, 0x1);
    ASSERT_TRUE(p.open({7, 5}, {s, s}));
    ASSERT_TRUE(p.write_frame({raw_sample(7), raw_sample(5)}, {}));
    const pipeline_frame& f = hub->published.at(0).frame;
    ASSERT_EQ(f.size(), 2u);
    const std::uint32_t time = kChannelDt | kChannelTimestamp | kChannelSystime;
    EXPECT_EQ(f.at(5).flags & time, time); // the first entry, not the source's own
    EXPECT_EQ(f.at(7).flags & time, 0u);
}

TEST(Pipeline, PrefilterSmoothsTheCalibratedValuesBeforeTheFilter) {
    auto hub = std::make_shared<recording_hub>();
    hub->system["imu_prefilter_a"] = "0.5";
    pipeline p(1, hub);
    ASSERT_TRUE(p.open({5}, {make_settings(15, 0x1)}));
    ASSERT_TRUE(p.write_frame({raw_sample(5)}, {}));
    // One step from x = 0, p = 1 with q = 1e-4 and r = 0.01: gain 1.0001 / 1.0101.
    const node_t& n = hub->published.at(0).frame.at(5);
    // The prediction raises p to 1.0001 and the gain is 1.0001 / (1.0001 + 0.01), about 0.9901, so
    // 0.25 is published as about 0.2475. The smoothed value replaces the calibrated one in the
    // frame.
    EXPECT_NEAR(n.values[kSlotAcc + 1], 0.25 * 1.0001 / 1.0101, 1e-12);
    // Prefilters follow the order of the calibrated values, so index 1 is the accelerometer y
    // axis. Index 0 saw only zero and must remain exactly zero.
    EXPECT_NEAR(p.prefilters[1].x, 0.25 * 1.0001 / 1.0101, 1e-12);
    EXPECT_EQ(p.prefilters[0].x, 0);
}

// A still node at the identity in calibrated units.
node_t calibrated_sample(std::uint64_t key) {
    node_t n;
    n.key = key;
    // With the calibrated bits set these values are used as they are, without conversion, so here
    // the field also has the length of its reference.
    n.flags = kChannelAcc | kChannelMag | kChannelGyro;
    n.values[kSlotAcc + 1] = 1;
    for (int j = 0; j < 3; ++j) {
        n.values[kSlotMag + j] = kMagneticReference[j];
        n.values[kSlotGyro + j] = 0;
    }
    return n;
}

// A prefilter carries x and p from one frame to the next, so a single NaN or infinity taken in
// would spoil the frames after it. The cases put non-finite values into each of the three sensors.
TEST(Pipeline, NonFiniteValueNeverReachesAPrefilter) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct bad_case {
        std::size_t slot;
        double value;
    };
    const bad_case cases[] = {{kSlotAcc + 1, nan},  {kSlotAcc + 0, inf},  {kSlotMag + 2, nan},
                              {kSlotMag + 1, -inf}, {kSlotGyro + 0, nan}, {kSlotGyro + 2, inf}};
    for (const bad_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " value " << c.value);
        auto hub = std::make_shared<recording_hub>();
        hub->system["imu_prefilter_a"] = "0.5";
        pipeline p(1, hub);
        ASSERT_TRUE(p.open({5}, {make_settings(15, 0x7)}));
        const std::vector<node_t> good{calibrated_sample(5)};
        // Long enough to get past the warm-up, so that the last entry in published is the frame
        // just written.
        for (int i = 0; i < 150; ++i) {
            ASSERT_TRUE(p.write_frame(good, {}));
        }
        std::vector<node_t> bad = good;
        bad[0].values[c.slot] = c.value;
        // The call still succeeds and the frame goes out; the bad value costs this node its
        // orientation and nothing more.
        ASSERT_TRUE(p.write_frame(bad, {}));
        // The filter refuses the sample, so the node carries no orientation for that frame.
        EXPECT_EQ(hub->published.back().frame.at(5).flags & kChannelGq, 0u);
        for (const auto& kf : p.prefilters) {
            EXPECT_TRUE(std::isfinite(kf.x) && std::isfinite(kf.p));
        }

        // A few clean frames must be enough to bring the orientation back and the smoothed values
        // to within 1e-6 of the input, which shows that the state was kept and not restarted from
        // a damaged value.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(p.write_frame(good, {}));
        }
        const node_t& n = hub->published.back().frame.at(5);
        EXPECT_NE(n.flags & kChannelGq, 0u);
        for (std::size_t j = 0; j < 9; ++j) {
            EXPECT_TRUE(std::isfinite(n.values[kSlotAcc + j])) << j;
        }
        EXPECT_NEAR(std::fabs(n.values[kSlotGq]), 1, 1e-6);
        EXPECT_NEAR(n.values[kSlotAcc + 1], 1, 1e-6);
    }
}

TEST(Pipeline, LiveSettingsReachTheFilter) {
    auto hub = std::make_shared<recording_hub>();
    pipeline p(1, hub);
    ASSERT_TRUE(p.open({5}, {make_settings(15, 0x1)}));
    auto live = make_settings(15, 0x1 | 0x20);
    live.gain = 0.25f;
    // Live settings take effect in the very frame they come with: the flags and gain in the state
    // change, and the added 0x20 already shows as the kChannelLa bit in the published node.
    ASSERT_TRUE(p.write_frame({raw_sample(5)}, {live}));
    EXPECT_EQ(p.states[0].flags, 0x21);
    // 0.25 is exact in float and in double, so the comparison needs no tolerance.
    EXPECT_EQ(p.states[0].gain, 0.25);
    EXPECT_TRUE(hub->published.back().frame.at(5).flags & QTX::veltra::kChannelLa);
}

// The offset is subtracted before scaling, so a bias in output units has to be divided by the
// scale first: 0.002 / 2 adds 0.001. With 0x80 the filter works in radians and the bias is turned
// into degrees before that, 0.002 * 57.2958 / 2, about 0.0573. A scale as small as 1e-7 adds
// nothing instead of a huge quotient.
TEST(Pipeline, CloseFoldsTheGyroscopeBiasInCalibratedUnits) {
    struct fold_case {
        std::int32_t flags;
        float scale;
        float expected_added;
    };
    const fold_case cases[] = {
        {0x7, 2, 0.001f},                                             // the filter's unit is the
        {0x7, 1e-7f, 0},                                              // calibrated one
        {0x87, 2, static_cast<float>(0.002 * 57.29577951308232) / 2}, // radians to degrees
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        pipeline p(1, nullptr);
        auto s = make_settings(15, c.flags);
        const int gx = 2 * imu_calibrate_block;
        // A starting offset other than zero shows that the fold adds to what is there and does not
        // replace it.
        s.calibrate[gx] = 0.5f;
        s.calibrate[gx + 1] = c.scale;
        ASSERT_TRUE(p.open({5}, {s}));
        // Written straight into the state, so the expected sum does not depend on how well the
        // filter learns.
        p.states[0].gyro_bias[0] = 0.002;
        std::vector<imu_settings_t> out{s};
        EXPECT_TRUE(p.close(out));
        EXPECT_FLOAT_EQ(out[0].calibrate[gx], 0.5f + c.expected_added);
        EXPECT_EQ(out[0].calibrate[gx + 2], 0); // y bias: nothing learned
        // Close also empties the frame and resets the counter.
        EXPECT_TRUE(p.frame.empty());
        EXPECT_EQ(p.frame_counter, 0u);
    }
    // A settings list of another length is left alone.
    pipeline p(1, nullptr);
    const auto s = make_settings(15, 0x7);
    ASSERT_TRUE(p.open({5}, {s}));
    p.states[0].gyro_bias[0] = 0.5;
    std::vector<imu_settings_t> two{s, s};
    // With two records for one node the fold is skipped but close still reports success, so the
    // return value does not tell whether the settings were changed.
    EXPECT_TRUE(p.close(two));
    EXPECT_EQ(two[0].calibrate[2 * imu_calibrate_block], 0);
}

TEST(Pipeline, LearnedBiasCorrectsTheCalibratedGyroscopeAfterClose) {
    // A still node whose gyroscope reads 0.5 degrees per second. The filter learns the offset in
    // radians per second; folded into the calibration, the same raw reading must then come out
    // near zero.
    auto hub = std::make_shared<recording_hub>();
    auto s = make_settings(15, 0x80 | 0x7);
    const int gyro = 2 * imu_calibrate_block;
    for (int j = 0; j < 3; ++j) {
        s.calibrate[gyro + 2 * j + 1] = 2000; // unit range to degrees per second
    }
    // The calibration run backwards: 0.5 / 2000 = 0.00025 of the unit range, or about 8.19 counts.
    const double counts = 0.5 / 2000 * 32767.5;
    pipeline p(1, hub);
    ASSERT_TRUE(p.open({5}, {s}));
    // The filter needs time to learn the offset, so the run goes on well beyond a single step.
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(p.write_frame({raw_sample(5, counts)}, {}));
    }
    std::vector<imu_settings_t> out{s};
    ASSERT_TRUE(p.close(out));

    node_t n = raw_sample(5, counts);
    // The raw reading of 0.00025 now meets a folded offset of nearly the same size, and the factor
    // 2000 applies to what is left. The tolerance of 0.05 is a tenth of the uncorrected reading.
    QTX::veltra::pipeline_convert_raw(&n, &out[0]);
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(n.values[kSlotGyro + j], 0, 0.05) << "axis " << j;
    }
}

} // namespace
