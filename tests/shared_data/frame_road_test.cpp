// Frames through the hub: merging, completion, what a complete frame gets, waiting callers.
#include "hub_fixture.hpp"

#include <future>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace {

using namespace hub_test;

struct frame_recorder {
    std::vector<frame_map> frames;
    void operator()(const frame_map& f) { frames.push_back(f); }
};

class FrameRoad : public ::testing::Test {
protected:
    void SetUp() override {
        hub = make_hub();
        hub->connect_listener([this](const frame_map& f) { recorded.frames.push_back(f); });
    }

    // Declared first: the hub's destruction still sends the listener an empty frame.
    frame_recorder recorded;
    std::shared_ptr<shared_data> hub;
};

TEST_F(FrameRoad, CallsThatPublishNothing) {
    // No channel: nothing to complete, and a pending start pose is not tried on an empty frame.
    log_capture log;
    ASSERT_TRUE(hub->set_pose("T"));
    EXPECT_FALSE(hub->set_all(1, 0, frame_of({make_node(1)})));
    EXPECT_TRUE(log.take().empty());

    const auto a = hub->register_channel("A", true);
    struct call {
        const char* what;
        frame_map nodes;
    };
    const call calls[] = {
        {"empty map", {}},
        {"unknown keys only", frame_of({make_node(a + 10), make_node(a + 11)})},
    };
    for (const auto& c : calls) {
        EXPECT_FALSE(hub->set_all(1, 0, c.nodes)) << c.what;
    }
    EXPECT_TRUE(recorded.frames.empty());
    frame_map current;
    ASSERT_TRUE(hub->get_all_sync(current));
    EXPECT_EQ(current.at(a).flags, 0u) << "an unknown key changed the frame";
}

TEST_F(FrameRoad, OnlyCompleteFramesArePublished) {
    const auto a = hub->register_channel("A", true);
    const auto b = hub->register_channel("B", true);

    EXPECT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    EXPECT_TRUE(recorded.frames.empty()) << "published with B missing";
    // A second report of A does not stand in for B.
    EXPECT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    EXPECT_TRUE(recorded.frames.empty());
    EXPECT_TRUE(hub->set_all(2, 0, frame_of({make_node(b)})));
    ASSERT_EQ(recorded.frames.size(), 1u);
    EXPECT_EQ(recorded.frames[0].size(), 2u);

    // The next frame starts from nothing reported.
    EXPECT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    EXPECT_EQ(recorded.frames.size(), 1u);
    // A known and an unknown key: merged, but the call reports the unknown one.
    EXPECT_FALSE(hub->set_all(2, 0, frame_of({make_node(b), make_node(b + 5)})));
    EXPECT_EQ(recorded.frames.size(), 2u);
}

TEST_F(FrameRoad, InactiveChannelNeverHoldsBackAndNodesWithoutGqNeverComplete) {
    const auto a = hub->register_channel("A", true);
    const auto c = hub->register_channel("C", false);

    node_t without_gq = make_node(a, 0x100);
    without_gq.values[28] = 9.5;
    EXPECT_TRUE(hub->set_all(1, 0, frame_of({without_gq})));
    EXPECT_TRUE(recorded.frames.empty()) << "a node without Gq completed the frame";
    frame_map current;
    hub->get_all_sync(current);
    EXPECT_EQ(current.at(a).values[28], 9.5) << "the node did not update the frame";

    EXPECT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    ASSERT_EQ(recorded.frames.size(), 1u);
    EXPECT_TRUE(recorded.frames[0].count(c));
}

TEST_F(FrameRoad, CompleteFrameGetsLocalOrientationAndEulerAngles) {
    const auto a = hub->register_channel("A", true);
    const auto b = hub->register_channel("B", true);
    const auto c = hub->register_channel("C", false);

    node_t with_angles = make_node(b, kGq | kEuler);
    with_angles.values[12] = 0.25; // a source's own angles are kept
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a), with_angles})));
    ASSERT_EQ(recorded.frames.size(), 1u);
    const auto& f = recorded.frames[0];
    for (const auto key : {a, b, c}) {
        EXPECT_TRUE(f.at(key).flags & kLq) << key;
        EXPECT_TRUE(f.at(key).flags & kEuler) << key;
        EXPECT_EQ(f.at(key).values[8], 1.0) << key; // no skeleton yet: identity
    }
    EXPECT_EQ(f.at(b).values[12], 0.25);
    EXPECT_EQ(f.at(a).values[12], 0.0);
    EXPECT_EQ(f.at(c).flags, 0x44u | kEuler);
}

TEST_F(FrameRoad, EulerAnglesComeFromTheSkeletonsLocalOrientation) {
    const auto a = hub->register_channel("A", true);
    QTX::veltra::shared_data_access::set_skeleton(*hub, {a});
    const double h = std::sqrt(0.5);
    const double quarter = std::numbers::pi / 2;
    struct row {
        int order;
        double w, x, y, z;
        double rx, ry, rz;
    };
    const row rows[] = {
        {0, h, h, 0, 0, quarter, 0, 0}, // xyz, a quarter turn about x
        {5, h, 0, h, 0, 0, quarter, 0}, // zyx, a quarter turn about y: the gimbal branch
        {2, 1, 0, 0, 0, 0, 0, 0},       // identity in any order
    };
    for (const auto& r : rows) {
        QTX::veltra::shared_data_access::set_euler_order(*hub, r.order);
        node_t n = make_node(a);
        n.values[0] = r.w;
        n.values[1] = r.x;
        n.values[2] = r.y;
        n.values[3] = r.z;
        recorded.frames.clear();
        ASSERT_TRUE(hub->set_all(1, 0, frame_of({n})));
        ASSERT_EQ(recorded.frames.size(), 1u);
        const auto& out = recorded.frames[0].at(a);
        EXPECT_NEAR(out.values[9], r.x, 1e-12) << "order " << r.order;
        EXPECT_NEAR(out.values[12], r.rx, 1e-12) << "order " << r.order;
        EXPECT_NEAR(out.values[13], r.ry, 1e-12) << "order " << r.order;
        EXPECT_NEAR(out.values[14], r.rz, 1e-12) << "order " << r.order;
    }
}

TEST_F(FrameRoad, ActiveNodeWithoutGqIsPublishedUntouched) {
    const auto a = hub->register_channel("A", true);
    const auto b = hub->register_channel("B", true);
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    // A reported; its next sample has no orientation, then B completes the frame.
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a, 0x100)})));
    ASSERT_TRUE(hub->set_all(2, 0, frame_of({make_node(b)})));
    ASSERT_EQ(recorded.frames.size(), 1u);
    const auto& f = recorded.frames[0];
    EXPECT_EQ(f.at(a).flags, 0x100u);
    EXPECT_EQ(f.at(b).flags, kGq) << "a frame with a node lacking Gq was processed";
}

TEST_F(FrameRoad, GetAllTimesOutWithoutASource) {
    frame_map out = frame_of({make_node(7)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hub->get_all(out, std::chrono::seconds(1)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(out.empty());
}

TEST_F(FrameRoad, GetAllReturnsOnlyAPublishedFrame) {
    const auto a = hub->register_channel("A", true);
    const auto b = hub->register_channel("B", true);
    auto waiter = std::async(std::launch::async, [this] {
        frame_map out;
        const bool ok = hub->get_all(out, std::chrono::seconds(20));
        return std::make_pair(ok, out);
    });
    // Half a frame, then wake-ups that publish nothing: the waiter must keep waiting.
    node_t half = make_node(a);
    half.values[28] = 1;
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({half})));
    for (int i = 0; i < 20; ++i) {
        QTX::veltra::shared_data_access::wake_waiters(*hub);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a wake-up without a frame ended the wait";
    node_t other = make_node(b);
    other.values[28] = 2;
    ASSERT_TRUE(hub->set_all(2, 0, frame_of({other})));
    const auto [ok, out] = waiter.get();
    ASSERT_TRUE(ok);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at(a).values[28], 1);
    EXPECT_EQ(out.at(b).values[28], 2);
    EXPECT_TRUE(out.at(a).flags & kLq) << "the waiter copied an unprocessed frame";
}

TEST_F(FrameRoad, ClearEndsAWaitWithNothing) {
    hub->register_channel("A", true);
    auto waiter = std::async(std::launch::async, [this] {
        frame_map out;
        return hub->get_all(out, std::chrono::seconds(20)) || !out.empty();
    });
    // The waiter may not be waiting yet when clear runs; clear again until it has returned.
    ASSERT_TRUE(wait_for([&] {
        hub->clear();
        return waiter.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
    }));
    EXPECT_FALSE(waiter.get());
}

TEST_F(FrameRoad, StartPoseFailureIsLoggedOncePerBurst) {
    log_capture log;
    const auto a = hub->register_channel("A", true);
    ASSERT_TRUE(hub->set_pose("T"));
    EXPECT_FALSE(hub->set_pose("U")) << "a second request while one is pending";
    // No skeleton: the start pose cannot be set, and the request stays pending every frame.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    }
    const auto seconds = (std::chrono::steady_clock::now() - start) / std::chrono::seconds(1);
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "failed to set start pose");
    EXPECT_EQ(lines[0].severity, config_test::kError);
    // Once a second at most, however long a busy machine stretched the fifty frames; a repeat
    // says how many it held back.
    EXPECT_LE(lines.size(), 1u + static_cast<std::size_t>(seconds));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].text.starts_with("failed to set start pose (")) << lines[i].text;
    }
    EXPECT_FALSE(hub->set_pose("U")) << "the failed request was dropped";
}

} // namespace
