// The pipeline behind the simulated bus controller: frames decoded from the wire, oriented,
// published once the filters have warmed up, and the learned gyroscope offset folded back.
#include "devices/bus/bus_sim_fixture.hpp"
#include "devices/pipeline/pipeline.hpp"
#include "devices/pipeline/pipeline_channels.hpp"
#include "devices/pipeline/pipeline_convert.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using QTX::usb::BusClient;
using QTX::veltra::pipeline;
using QTX::veltra::pipeline_frame;
using namespace QTX::veltra; // channel bits and slots
using node_t = QTX::track::basic_data_node<double>;

// Keeps the source and counter of each publication but just the newest frame. With read_system_nvp
// answering false the prefilter setting is absent, so the values reach the filter unsmoothed.
class counting_hub : public QTX::veltra::pipeline_hub {
public:
    // A fixed time, found again below as the system time in the source entry.
    double get_connect_time() override { return 3.0; }
    bool read_system_nvp(const std::string&, std::string&) override { return false; }
    bool set_all(std::uint64_t source, std::uint64_t counter, pipeline_frame& frame) override {
        sources.push_back(source);
        counters.push_back(counter);
        last = frame;
        return true;
    }
    std::vector<std::uint64_t> sources;
    std::vector<std::uint64_t> counters;
    pipeline_frame last;
};

class PipelineOnSimBus : public bus_test::SimBus {};

constexpr std::uint64_t kSourceKey = 1000;
// At a scale of 2000 this is 50 / 32767.5 * 2000, about 3.05 degrees per second.
constexpr std::int16_t kGyroOffsetCounts = 50;
constexpr float kGyroScale = 2000; // unit range to degrees per second

TEST_F(PipelineOnSimBus, FramesInOrientedSamplesOutBiasFoldedOnClose) {
    auto& controller = add_suit(6);
    for (auto& node : controller.nodes) {
        // The raw words run accelerometer, magnetometer, gyroscope, three each, so 6 to 8 are the
        // gyroscope axes.
        for (int j = 6; j < 9; ++j) {
            node.values.raw[j] = kGyroOffsetCounts; // a still gyroscope with an offset
        }
    }
    BusClient client;
    connect(client);
    auto settings = settings_for_all(imu_channel_raw);
    std::vector<unsigned long> keys;
    std::vector<imu_settings_t> records;
    for (auto& [id, s] : settings) {
        s.gravity[1] = 1;
        s.magnetic[0] = 20;
        s.magnetic[1] = 45;
        for (int block = 0; block < 3; ++block) {
            for (int j = 0; j < 3; ++j) {
                // Each calibration block holds offset and scale pairs, one per axis. The offsets
                // start at zero so that whatever stands there after close was learned; block 2 is
                // the gyroscope.
                s.calibrate[block * imu_calibrate_block + 2 * j] = 0;
                s.calibrate[block * imu_calibrate_block + 2 * j + 1] = block == 2 ? kGyroScale : 1;
            }
        }
        s.track_gyroscope_bias = 5;
        // Keys and records grow in the same pass, so one index names the same node in both, as
        // open and later close need.
        keys.push_back(id);
        records.push_back(s);
    }
    ASSERT_TRUE(client.start(settings));

    auto hub = std::make_shared<counting_hub>();
    pipeline p(kSourceKey, hub);
    ASSERT_TRUE(p.open(keys, records));
    const std::uint32_t warmup = p.states[0].warmup;
    ASSERT_GE(warmup, 100u);

    BusClient::frame_type decoded;
    std::vector<node_t> nodes(keys.size());
    auto read_one = [&] {
        ASSERT_TRUE(client.read_frame(decoded));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The copy keeps the order of the keys given to open and leaves the decoded frame
            // untouched, so its raw counts can be converted again after close.
            nodes[i] = decoded.at(keys[i]);
        }
        ASSERT_TRUE(p.write_frame(nodes, {}));
    };
    // Exactly the warm-up count goes in here: the next frame is the first to be published and gets
    // counter 1.
    for (std::uint32_t i = 0; i < warmup; ++i) {
        read_one();
    }
    EXPECT_TRUE(hub->counters.empty()) << "published during the warm-up";
    const int published = 50;
    for (int i = 0; i < published; ++i) {
        read_one();
    }
    ASSERT_EQ(hub->counters.size(), static_cast<std::size_t>(published));
    EXPECT_EQ(hub->counters.front(), 1u);
    EXPECT_EQ(hub->counters.back(), static_cast<std::uint64_t>(published));
    EXPECT_EQ(hub->sources.front(), kSourceKey);

    const node_t& source = hub->last.at(kSourceKey);
    EXPECT_EQ(source.flags, kChannelDt | kChannelTimestamp | kChannelSystime);
    // The first published frame has time zero, so frame 50 stands at 49 time steps.
    EXPECT_NEAR(source.values[kSlotTimestamp], (published - 1) * source.values[kSlotDt], 1e-9);
    EXPECT_EQ(source.values[kSlotSystime], 3.0);
    for (const auto key : keys) {
        const node_t& n = hub->last.at(key);
        EXPECT_TRUE(n.active);
        EXPECT_TRUE(n.flags & kChannelGq) << key;
        EXPECT_TRUE(n.flags & kChannelAcc) << key;
        EXPECT_TRUE(n.flags & kChannelGyro) << key;
        const double* q = &n.values[kSlotGq];
        EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1, 1e-9);
        // The filter has learned the offset: the corrected rate is near zero.
        EXPECT_NEAR(n.values[kSlotGyro], 0, 0.1) << key;
    }

    ASSERT_TRUE(client.stop());
    // The records are input and output: close adds the learned offset to their gyroscope
    // calibration.
    ASSERT_TRUE(p.close(records));
    EXPECT_TRUE(p.all().empty());
    // The folded calibration now cancels the offset in the calibrated reading itself.
    node_t raw = decoded.at(keys[0]);
    QTX::veltra::pipeline_convert_raw(&raw, &records[0]);
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(raw.values[kSlotGyro + j], 0, 0.1) << "axis " << j;
    }
    // The reading the same counts would give with a zero offset. Being above 3, it shows that the
    // near-zero check above passes because of the fold and not because the input was small.
    const double before = kGyroOffsetCounts / 32767.5 * kGyroScale;
    EXPECT_GT(before, 3.0);
}

} // namespace
