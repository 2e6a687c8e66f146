// The tracker chain on complete frames: order, failures, the start pose it is told about.
#include "hub_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hub_test;

// Call record that a test's fakes share by reference. The tests declare it before the hub, so it
// outlives the trackers the hub holds and the copies made from them.
struct tracker_log {
    std::vector<std::string> calls;
};

// Writes initialize, update and reset into the shared log as "name.call", so a test can compare
// the order across several trackers as one list of strings. The remaining overrides log nothing.
class fake_tracker : public QTX::veltra::tracker::base {
public:
    // `succeeds` decides nothing but what update() returns; a failing fake still logs the call and
    // changes the frame.
    fake_tracker(std::string name, std::uint64_t priority, tracker_log& log, bool succeeds = true)
        : name_(std::move(name)), priority_(priority), log_(log), succeeds_(succeeds) {}

    int get_api_version() const override { return 100000; }
    void destroy() override {}
    int get_plugin_api_version() const override { return 400200; }
    std::string get_plugin_name() const override { return name_; }
    std::string get_plugin_description() const override { return {}; }
    bool supports_hierarchy(QTX::track::hierarchy&) override { return true; }
    // The mode goes into the log because it is how the tests see which track mode the hub settled
    // on, as in "t.initialize 2".
    bool initialize(QTX::track::hierarchy&, int mode) override {
        log_.calls.push_back(name_ + ".initialize " + std::to_string(mode));
        return true;
    }
    // The pose is logged only when `pose_set` is true: "t.update pose T-pose" on such a frame,
    // plain "t.update" otherwise.
    bool update(frame_map& frame, bool pose_set, const std::string& pose) override {
        log_.calls.push_back(name_ + ".update" + (pose_set ? " pose " + pose : ""));
        // Value 15 works as a counter of the trackers that handled the frame; two trackers in the
        // chain leave 2 where it began at 0.
        for (auto& [key, node] : frame) {
            node.values[15] += 1; // trackers may change the frame
        }
        return succeeds_;
    }
    bool update_stream(QTX::track::offline::basic_data_stream<double>&) override { return false; }
    void reset() override { log_.calls.push_back(name_ + ".reset"); }
    bool is_enabled() override { return true; }
    // A priority of all ones comes back as -1. The order test expects that tracker last, so the
    // chain has to rank it as a huge unsigned number and not below 0.
    int get_priority() override { return static_cast<int>(priority_); }
    // The copy writes to the same log under the same name, so its calls look just like the
    // original's.
    std::unique_ptr<base> clone() override {
        return std::make_unique<fake_tracker>(name_, priority_, log_, succeeds_);
    }
    void set_log_callback(log_callback) override {}

private:
    std::string name_;
    std::uint64_t priority_;
    tracker_log& log_;
    bool succeeds_;
};

// With priorities a5 b1 c5 d1 e(max) f0 the order is f, b, d, a, c, e: b stays before d and a
// before c because they were inserted in that order.
TEST(TrackerChain, RunsByPriorityEqualOnesInArrivalOrder) {
    tracker_log calls;
    auto hub = make_hub();
    // Written before the insertions, since a tracker is initialised on insertion with the mode
    // that holds at that moment.
    hub->write_system_value<int>("track_mode", 2);
    const struct {
        const char* name;
        std::uint64_t priority;
    } trackers[] = {{"a", 5}, {"b", 1}, {"c", 5}, {"d", 1}, {"e", ~std::uint64_t(0)}, {"f", 0}};
    for (const auto& t : trackers) {
        ASSERT_TRUE(hub->insert_tracker(std::make_unique<fake_tracker>(t.name, t.priority, calls)));
    }
    // Drops the initialize calls logged by the insertions, leaving the frame's calls to compare.
    calls.calls.clear();
    const auto a = hub->register_channel("A", true);
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"f.update", "b.update", "d.update", "a.update",
                                                     "c.update", "e.update"}));
    EXPECT_TRUE(hub->is_tracking());
}

TEST(TrackerChain, FailedUpdateIsLoggedAndResetOthersStillRun) {
    log_capture log;
    tracker_log calls;
    std::vector<frame_map> published;
    auto hub = make_hub();
    // The failing tracker has the lower priority number and so runs first; otherwise the test
    // could not show that the chain goes on after a failure.
    hub->insert_tracker(std::make_unique<fake_tracker>("bad", 1, calls, false));
    hub->insert_tracker(std::make_unique<fake_tracker>("good", 2, calls));
    calls.calls.clear();
    const auto a = hub->register_channel("A", true);
    hub->connect_listener([&](const frame_map& f) { published.push_back(f); });
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    // The reset follows the failed update at once, before the next tracker gets the frame.
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"bad.update", "bad.reset", "good.update"}));
    ASSERT_EQ(published.size(), 1u);
    // One from each tracker: "bad" adds its 1 before it returns false, and that change is kept.
    // Listeners get the frame after the whole chain has run.
    EXPECT_EQ(published[0].at(a).values[15], 2) << "the published frame misses the trackers' work";
    // A busy machine may also log a tracker as slower than a frame.
    EXPECT_THAT(log.take(),
                testing::Contains(has_text("failed to call tracker.bad plugin update")));
}

TEST(TrackerChain, TrackersLearnOfTheStartPoseOnTheFrameThatTookIt) {
    tracker_log calls;
    auto hub = make_hub();
    hub->insert_tracker(std::make_unique<fake_tracker>("t", 1, calls));
    const auto a = hub->register_channel("A", true);
    QTX::veltra::shared_data_access::set_skeleton(*hub, {a});
    calls.calls.clear();
    ASSERT_TRUE(hub->set_pose("T-pose"));
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    // The second frame shows that the pose is announced once and not repeated.
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"t.update pose T-pose", "t.update"}));
    EXPECT_TRUE(hub->set_pose("again")) << "the request stayed pending after it was taken";
}

TEST(TrackerChain, TrackModeFromTheSettings) {
    // A track_mode other than -1 is taken as it is. With -1 or no track_mode, a floor_plane of "1"
    // gives 83; without it, -1 stays -1 and a missing mode gives 0, as does the unparsable "x".
    const struct {
        const char* track_mode;
        const char* floor_plane;
        int expected;
    } rows[] = {
        {"2", nullptr, 2},   {nullptr, "1", 83},    {"-1", "1", 83},
        {"-1", nullptr, -1}, {nullptr, nullptr, 0}, {"x", "0", 0},
    };
    for (const auto& r : rows) {
        tracker_log calls;
        auto hub = make_hub();
        // A null entry leaves the setting unwritten, which is a different case from any written
        // value: absent gives 0, "-1" gives -1.
        if (r.track_mode) {
            hub->write_system_nvp("track_mode", r.track_mode);
        }
        if (r.floor_plane) {
            hub->write_system_nvp("floor_plane", r.floor_plane);
        }
        hub->insert_tracker(std::make_unique<fake_tracker>("t", 1, calls));
        ASSERT_EQ(calls.calls.size(), 1u);
        EXPECT_EQ(calls.calls[0], "t.initialize " + std::to_string(r.expected))
            << (r.track_mode ? r.track_mode : "-") << " " << (r.floor_plane ? r.floor_plane : "-");
    }
}

TEST(TrackerChain, ClearResetsTrackersAndKeepsTheChain) {
    tracker_log calls;
    auto hub = make_hub();
    hub->insert_tracker(std::make_unique<fake_tracker>("t", 1, calls));
    calls.calls.clear();
    hub->clear();
    EXPECT_EQ(calls.calls, std::vector<std::string>{"t.reset"});
    const auto a = hub->register_channel("A", true);
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    EXPECT_EQ(calls.calls.back(), "t.update");
    // Unlike clear(), this empties the chain: the next frame is still accepted but reaches no
    // tracker.
    hub->clear_tracker();
    calls.calls.clear();
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    EXPECT_TRUE(calls.calls.empty());
    EXPECT_FALSE(hub->is_tracking());
}

} // namespace

namespace {

TEST(TrackerChain, SkeletonRebuildReinitialisesUnlessTrackingIsOff) {
    // The reset comes in every row. The initialize is left out for mode -1, and for _no_track "1"
    // when no track_mode is set; an explicit mode 3 wins over _no_track.
    const struct {
        const char* track_mode;
        const char* no_track;
        std::vector<std::string> calls;
    } rows[] = {
        {"2", nullptr, {"t.reset", "t.initialize 2"}},
        {"-1", nullptr, {"t.reset"}},
        {nullptr, "1", {"t.reset"}},
        {"3", "1", {"t.reset", "t.initialize 3"}},
    };
    for (const auto& r : rows) {
        tracker_log calls;
        auto hub = make_hub();
        // Inserted before the settings are written, so the mode in the expected calls can come
        // only from the rebuild reading them anew.
        hub->insert_tracker(std::make_unique<fake_tracker>("t", 1, calls));
        if (r.track_mode) {
            hub->write_system_nvp("track_mode", r.track_mode);
        }
        if (r.no_track) {
            hub->write_system_nvp("_no_track", r.no_track);
        }
        calls.calls.clear();
        hub->update_hierarchy();
        EXPECT_EQ(calls.calls, r.calls)
            << (r.track_mode ? r.track_mode : "-") << " " << (r.no_track ? r.no_track : "-");
        // Still false in the rows that initialise again, as no frame has gone through the chain
        // yet.
        EXPECT_FALSE(hub->is_tracking());
    }
}

TEST(TrackerChain, CopiesForOfflineWorkAreInitialisedAndIndependent) {
    tracker_log calls;
    auto hub = make_hub();
    std::vector<std::unique_ptr<QTX::veltra::tracker::base>> copies;
    EXPECT_FALSE(hub->make_tracker_list("", copies)) << "no tracker, no copy";
    // Inserted against priority order, so finding "b" first in the copies shows that they follow
    // the chain's order and not that of insertion.
    hub->insert_tracker(std::make_unique<fake_tracker>("a", 2, calls));
    hub->insert_tracker(std::make_unique<fake_tracker>("b", 1, calls));
    // Set after the insertions: the 4 in the log shows that the copies are initialised with the
    // mode current when they are made.
    hub->write_system_nvp("track_mode", "4");
    calls.calls.clear();
    ASSERT_TRUE(hub->make_tracker_list("ignored", copies));
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0]->get_plugin_name(), "b");
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"b.initialize 4", "a.initialize 4"}));
    // The copies are destroyed before the next frame, so the updates it logs must come from
    // trackers the hub still owns.
    copies.clear();
    const auto a = hub->register_channel("A", true);
    calls.calls.clear();
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"b.update", "a.update"}))
        << "the chain lost its trackers to the copies";
}

} // namespace

namespace {

// Takes longer than a device period on every frame.
class slow_tracker : public fake_tracker {
public:
    using fake_tracker::fake_tracker;
    bool update(frame_map& frame, bool pose_set, const std::string& pose) override {
        // 15 ms is above the 10 ms frame period named in the expected log line, so each update
        // counts as slow.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        return fake_tracker::update(frame, pose_set, pose);
    }
};

TEST(TrackerChain, ATrackerSlowerThanAFrameIsLogged) {
    log_capture log;
    tracker_log calls;
    auto hub = make_hub();
    hub->insert_tracker(std::make_unique<slow_tracker>("slow", 1, calls));
    const auto a = hub->register_channel("A", true);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    }
    // Whole seconds, rounded down: three frames in about 45 ms give 0 and allow one line, while
    // 2.3 s gives 2 and allows three.
    const auto seconds = (std::chrono::steady_clock::now() - start) / std::chrono::seconds(1);
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "tracker.slow plugin update took longer than a frame period (10 ms)");
    // Once a second at most, however long a busy machine stretched the three frames.
    EXPECT_LE(lines.size(), 1u + static_cast<std::size_t>(seconds))
        << "the line repeats at frame rate";
}

} // namespace
