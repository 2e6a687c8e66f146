#include "foundation/whole_file.hpp"
#include "sources/connector/connector.hpp"
#include "sources/source_test_support.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using namespace source_test;
using namespace std::chrono_literals;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;
using QTX::veltra::connector;

const std::string kPlayback = std::string("file://") + kFixtureTake;

// The fixture's playback configuration loaded into a hub whose search path is the test data.
class Connector : public testing::Test {
protected:
    void SetUp() override {
        std::string text;
        ASSERT_TRUE(QTX::veltra::file_to_string(kDataDir / kFixturePlayback, text));
        ASSERT_TRUE(hub_->load_configuration_string(text, false));
        ASSERT_TRUE(hub_->set_search_path({kDataDir}));
    }

    configuration_node_value node(const std::string& id) {
        configuration_node_value value;
        EXPECT_TRUE(hub_->get_configuration(id, value)) << id;
        return value;
    }

    std::uint64_t key(const std::string& id) { return hub_->get_channel_key(id, false); }

    // Waits (bounded) for a published frame in which every fixture node carries an orientation.
    bool frame_with_every_node(shared_data::frame_map& frame) {
        return wait_for([&] {
            if (!hub_->get_all(frame, std::chrono::seconds(1))) {
                return false;
            }
            for (const char* id : fixture_take::kIds) {
                const auto found = frame.find(key(id));
                if (found == frame.end() || (found->second.flags & 0x1) == 0) {
                    return false;
                }
            }
            return true;
        });
    }

    std::shared_ptr<shared_data> hub_ = make_hub();
    connector connector_{hub_};
};

// The fixture plays through its controller node: one reader serves the three nodes below it and
// complete frames reach the hub, the recorded orientations in them.
TEST_F(Connector, FixtureTakePlaysIntoTheHub) {
    ASSERT_TRUE(connector_.open(node(fixture_take::kBusId)));
    ASSERT_TRUE(connector_.is_connected(fixture_take::kBusId));
    EXPECT_TRUE(connector_.is_active(fixture_take::kBusId));
    EXPECT_FALSE(connector_.is_reading(fixture_take::kBusId));
    ASSERT_TRUE(connector_.start(fixture_take::kBusId));
    EXPECT_TRUE(connector_.is_reading(fixture_take::kBusId));
    EXPECT_TRUE(hub_->is_reading(fixture_take::kBusId));

    shared_data::frame_map first;
    ASSERT_TRUE(frame_with_every_node(first));
    // The suit stands still for its first two seconds, then turns.
    const auto hips = key("Hips");
    shared_data::frame_map later;
    ASSERT_TRUE(wait_for([&] {
        return frame_with_every_node(later) && later.at(hips).values[2] != first.at(hips).values[2];
    })) << "the nodes turn";
    const auto& q = later.at(hips).values;
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-6);
    // The played orientation is one the take recorded.
    bool recorded = false;
    for (std::uint64_t i = 0; i < fixture_take::kFrames && !recorded; ++i) {
        const auto sample = fixture_take::sample(0, i);
        recorded =
            std::fabs(sample.values[0] - q[0]) < 1e-6 && std::fabs(sample.values[2] - q[2]) < 1e-6;
    }
    EXPECT_TRUE(recorded);
    // Played-back frames get their time as live ones do: the frame count times the time step.
    const auto& later_hips = later.at(hips);
    EXPECT_NE(later_hips.flags & QTX::track::kChannelTimestamp, 0u);
    EXPECT_GT(later_hips.values[QTX::track::kSlotTimestamp],
              first.at(hips).values[QTX::track::kSlotTimestamp]);
    const double steps =
        later_hips.values[QTX::track::kSlotTimestamp] / later_hips.values[QTX::track::kSlotDt];
    EXPECT_NEAR(steps, std::round(steps), 1e-3);

    ASSERT_TRUE(connector_.stop(fixture_take::kBusId));
    EXPECT_FALSE(hub_->is_reading(fixture_take::kBusId));
    EXPECT_TRUE(connector_.close(fixture_take::kBusId));
    EXPECT_FALSE(connector_.is_managed(fixture_take::kBusId));
    EXPECT_FALSE(hub_->is_connected(fixture_take::kBusId));
}

// Calibrated sensor values only, played as fast as they are read: the pipeline orients the
// nodes, learns the recorded gyroscope offset, and the reader saves it into the nodes.
TEST_F(Connector, LearnedGyroscopeBiasIsSavedBack) {
    node(fixture_take::kBusId).update([](configuration_node& n) {
        n.source = kPlayback + ":sensor=1,realtime=0";
    });
    for (const char* id : fixture_take::kIds) {
        EXPECT_EQ(node(id).get().calibrate[12], 0);
    }
    ASSERT_TRUE(connector_.open(node(fixture_take::kBusId)));
    ASSERT_TRUE(connector_.start(fixture_take::kBusId));
    shared_data::frame_map frame;
    ASSERT_TRUE(frame_with_every_node(frame)) << "the pipeline orients";
    // The ten seconds of take, more than once: the frames' own time says how much was played,
    // however long a busy machine takes to play it.
    const auto hips = key("Hips");
    constexpr double kPlayed = 2 * fixture_take::kFrames * fixture_take::kTimeStep;
    ASSERT_TRUE(wait_for(
        [&] {
            return frame_with_every_node(frame) &&
                   frame.at(hips).values[QTX::track::kSlotTimestamp] >= kPlayed;
        },
        120s));
    ASSERT_TRUE(connector_.close(fixture_take::kBusId));
    for (const char* id : fixture_take::kIds) {
        SCOPED_TRACE(id);
        const configuration_node n = node(id).get();
        const double learned[] = {n.calibrate[12], n.calibrate[14], n.calibrate[16]};
        const double moved = std::fabs(learned[0]) + std::fabs(learned[1]) + std::fabs(learned[2]);
        EXPECT_GT(moved, 0.01) << learned[0] << " " << learned[1] << " " << learned[2];
    }
}

TEST_F(Connector, RecordsForEveryKindOfNode) {
    log_capture log;
    // A node below the controller needs no source of its own.
    ASSERT_TRUE(connector_.open(node("Hips")));
    EXPECT_TRUE(connector_.is_managed("Hips"));
    EXPECT_FALSE(connector_.is_active("Hips"));
    EXPECT_FALSE(connector_.is_connected("Hips"));
    EXPECT_FALSE(connector_.is_reading("Hips"));
    EXPECT_FALSE(connector_.start("Hips"));
    EXPECT_FALSE(connector_.stop_all()) << "only inactive records";
    EXPECT_TRUE(connector_.close("Hips"));
    EXPECT_FALSE(connector_.close("Hips"));
    EXPECT_TRUE(connector_.is_empty());

    struct refused_case {
        std::string source;
        std::string logged;
    };
    const refused_case refused[] = {
        {"bus:/unit", "invalid source \"bus:/unit\" for Node id, \"Suit\""},
        {"unknown://x", "unknown source \"unknown://x\" for Node id, \"Suit\""},
        {"myplugin://x", "unknown source \"myplugin://x\" for Node id, \"Suit\""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.source);
        node(fixture_take::kBusId).update([&](configuration_node& n) { n.source = c.source; });
        log.take();
        EXPECT_FALSE(connector_.open(node(fixture_take::kBusId)));
        EXPECT_FALSE(connector_.is_managed(fixture_take::kBusId));
        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.logged);
    }
    EXPECT_FALSE(connector_.close_all()) << "nothing open";
}

TEST_F(Connector, OpeningAgain) {
    log_capture log;
    ASSERT_TRUE(connector_.open(node(fixture_take::kBusId)));
    ASSERT_TRUE(connector_.is_connected(fixture_take::kBusId));
    log.take();
    EXPECT_FALSE(connector_.open(node(fixture_take::kBusId)));
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "failed to find source for Node id, \"Suit\"");
    EXPECT_TRUE(connector_.is_connected(fixture_take::kBusId)) << "left running";
    EXPECT_TRUE(connector_.stop_all()) << "connected, not reading: nothing to stop";
    EXPECT_TRUE(connector_.close_all());
    EXPECT_TRUE(connector_.is_empty());

    // A reader that failed to connect is replaced by a new one.
    node(fixture_take::kBusId).update([](configuration_node& n) {
        n.source = "file://takes/none/take.vTake";
    });
    ASSERT_TRUE(connector_.open(node(fixture_take::kBusId)));
    EXPECT_FALSE(connector_.is_connected(fixture_take::kBusId));
    node(fixture_take::kBusId).update([](configuration_node& n) { n.source = kPlayback; });
    ASSERT_TRUE(connector_.open(node(fixture_take::kBusId)));
    EXPECT_TRUE(connector_.is_connected(fixture_take::kBusId));

    // An id whose reader ended and that no longer needs a source becomes an inactive record.
    node(fixture_take::kBusId).update([](configuration_node& n) {
        n.source = "file://takes/none/take.vTake";
    });
    ASSERT_TRUE(connector_.close(fixture_take::kBusId));
    ASSERT_TRUE(connector_.open(node(fixture_take::kBusId)));
    EXPECT_FALSE(connector_.is_connected(fixture_take::kBusId));
    node(fixture_take::kBusId).update([](configuration_node& n) { n.active = false; });
    ASSERT_TRUE(connector_.open(node(fixture_take::kBusId)));
    EXPECT_TRUE(connector_.is_managed(fixture_take::kBusId));
    EXPECT_FALSE(connector_.is_active(fixture_take::kBusId));
    EXPECT_FALSE(hub_->is_connected(fixture_take::kBusId));
}

// Starting all: one reader already reading counts as started, one that cannot start is logged
// once and makes the answer false.
TEST_F(Connector, StartAllWithOneFailing) {
    ASSERT_TRUE(connector_.open(node(fixture_take::kBusId)));
    ASSERT_TRUE(connector_.start(fixture_take::kBusId));
    // A second top-level node whose take is missing.
    node("Head").update([](configuration_node& n) {
        n.parent.clear();
        n.source = "file://takes/none/take.vTake";
    });
    ASSERT_TRUE(connector_.open(node("Head")));
    EXPECT_FALSE(connector_.is_connected("Head"));
    log_capture log;
    EXPECT_FALSE(connector_.start(""));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "failed to start reading from Node id, \"Head\"");
    EXPECT_TRUE(connector_.is_reading(fixture_take::kBusId));
    EXPECT_FALSE(connector_.stop("Head"));
    EXPECT_TRUE(connector_.close(""));
    EXPECT_TRUE(connector_.is_empty());
}

} // namespace
