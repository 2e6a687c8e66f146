// The skeleton from the configuration, its settings, poses, and trackers that call back.
#include "devices/geomagnetic/geomagnetism.hpp"
#include "foundation/math_angle_unit.hpp"
#include "hub_fixture.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace hub_test;
using QTX::veltra::configuration;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;
using QTX::veltra::state_change;

// Hips -> Spine -> Head, and a bus node Controller, each registered as a channel.
class Skeleton : public ::testing::Test {
protected:
    // Parents go in before their children. The order of registration fixes the indexes the tests
    // use: keys[0] to keys[2] are Hips, Spine and Head, keys[3] is Controller.
    void SetUp() override {
        config = std::make_shared<configuration>();
        hub = std::make_shared<shared_data>(config);
        add("Hips", "", {0, 1, 0});
        add("Spine", "Hips", {0, 0.2, 0});
        add("Head", "Spine", {0, 0.4, 0});
        configuration_node bus("Controller", "", "");
        bus.bus = true;
        configuration_node_value slot;
        ASSERT_TRUE(config->insert("Controller", slot, ""));
        slot.set(bus);
        for (const char* id : {"Hips", "Spine", "Head"}) {
            keys.push_back(hub->register_channel(id, true));
        }
        keys.push_back(hub->register_channel("Controller", false));
    }

    // Base and current translation start equal, so a later difference between them comes from the
    // hub's scaling. The insert places the id under its parent and fills the slot; the node's data
    // goes in through the slot afterwards.
    void add(const std::string& id, const std::string& parent, std::array<double, 3> base) {
        configuration_node n(id, "", "");
        n.translate_base = base;
        n.translate = base;
        configuration_node_value slot;
        ASSERT_TRUE(config->insert(id, slot, parent));
        slot.set(n);
    }

    // Reads the node through the configuration that the hub shares, so a check sees what the hub
    // wrote there.
    configuration_node node(const std::string& id) {
        configuration_node_value slot;
        EXPECT_TRUE(config->get_node(id, slot));
        return slot.get();
    }

    std::shared_ptr<configuration> config;
    std::vector<std::uint64_t> keys;
    std::shared_ptr<shared_data> hub;
};

TEST_F(Skeleton, ConfigurationGivesKeysReferenceAndScaledTranslations) {
    std::vector<int> codes;
    // The connection is declared after codes and so is cut before codes is destroyed. The hub
    // outlives the test body and still sends a state change when it is destroyed; a plain
    // connection would then write to a dead vector.
    boost::signals2::scoped_connection listening =
        hub->connect_state_listener([&](const state_change& c) { codes.push_back(c.code); });
    // The last parameter is a reference that reports whether the location changed. This test has
    // no use for it and passes a temporary that lives until the end of the statement.
    ASSERT_TRUE(hub->set_location(52.52, 13.40, 34, "", "", false, *std::make_unique<bool>()));
    const struct {
        double height;
        double spine_y;
    } rows[] = {{178.0005, 0.2}, {180, 0.2 * 180 / 178}};
    // A height of 178.0005 is close enough to the default 178 to count as equal: scaling would
    // move the Spine by about 5.6e-7, far beyond the tolerance of 1e-12. At 180 the offset becomes
    // 0.2 * 180 / 178, about 0.20225.
    for (const auto& r : rows) {
        hub->set_ractor("", {r.height, 0, 0});
        ASSERT_TRUE(hub->update_configuration());
        EXPECT_NEAR(node("Spine").translate[1], r.spine_y, 1e-12) << r.height;
    }
    EXPECT_EQ(node("Hips").key, keys[0]);
    EXPECT_EQ(node("Controller").key, keys[3]);
    const auto reference = hub->get_reference();
    EXPECT_EQ(node("Head").geomagnetic, reference);
    // Without this check the comparison above would also hold if hub and node both still had the
    // default.
    EXPECT_NE(reference[0], QTX::veltra::Default::kReference[0]) << "reference not computed";
    EXPECT_EQ(codes.back(), state_change::Configure);

    auto h = hub->get_hierarchy();
    for (const auto key : keys) {
        EXPECT_TRUE(h.list().count(key)) << key;
    }
    // The bus node has its place in the hierarchy, as the loop above checks, but is marked
    // inactive there.
    EXPECT_FALSE(h.get_node(keys[3]).active) << "a bus node in the skeleton is not enabled";
}

TEST_F(Skeleton, ANodeWithoutChannelFailsTheUpdate) {
    add("Tail", "Hips", {0, 0, 0});
    std::vector<int> codes;
    boost::signals2::scoped_connection listening =
        hub->connect_state_listener([&](const state_change& c) { codes.push_back(c.code); });
    // Tail is in the configuration but was not registered as a channel. Its key stays 0, the
    // update reports failure and no state change is sent, so a listener is not told of a
    // configuration that failed.
    EXPECT_FALSE(hub->update_configuration());
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(node("Tail").key, 0u);
}

TEST_F(Skeleton, SettingsChooseLocalModeAndEulerOrder) {
    // An absent, empty or unreadable setting gives mode 1. A number out of range gives 5 on either
    // side: -1 does not become 0.
    const struct {
        const char* local_mode;
        int mode;
    } modes[] = {{nullptr, 1}, {"0", 0}, {"3", 3}, {"7", 5}, {"-1", 5}, {"x", 1}, {"", 1}};
    for (const auto& m : modes) {
        // A new hub for each row keeps the settings of earlier rows out, without which the
        // "absent" case would depend on its place in the table.
        auto fresh = std::make_shared<shared_data>(config);
        if (m.local_mode) {
            fresh->write_system_nvp("local_mode", m.local_mode);
        }
        fresh->update_hierarchy();
        EXPECT_EQ(fresh->get_hierarchy().local_mode(), m.mode)
            << (m.local_mode ? m.local_mode : "absent");
    }
    // Blanks around the name and its case do not matter. The hub is reused here, so "abc" after
    // "zyx" shows that an unknown name goes back to 0 and does not keep the previous order 5.
    const struct {
        const char* text;
        int order;
    } orders[] = {{" ZXY ", 2}, {"zyx", 5}, {"abc", 0}, {"", 0}};
    for (const auto& o : orders) {
        hub->write_system_nvp("euler_order", o.text);
        hub->update_hierarchy();
        EXPECT_EQ(hub->get_euler().order, o.order) << '"' << o.text << '"';
    }
}

TEST_F(Skeleton, CompleteFramesOrientTheSkeleton) {
    ASSERT_TRUE(hub->update_configuration());
    std::vector<frame_map> published;
    boost::signals2::scoped_connection listening =
        hub->connect_listener([&](const frame_map& f) { published.push_back(f); });
    // The square root of a half is both the cosine and the sine of 45 degrees, so with w in
    // values[0] and z in values[3] it makes the unit quaternion of a 90 degree turn about z.
    const double h = std::sqrt(0.5);
    frame_map nodes;
    for (std::size_t i = 0; i < 3; ++i) {
        nodes[keys[i]] = make_node(keys[i]);
    }
    // Hips and Spine turned a quarter about z: the Spine is not turned against the Hips.
    for (const auto i : {0, 1}) {
        nodes[keys[i]].values[0] = h;
        nodes[keys[i]].values[3] = h;
    }
    ASSERT_TRUE(hub->set_all(1, 0, nodes));
    ASSERT_EQ(published.size(), 1u);
    const auto& spine = published[0].at(keys[1]);
    EXPECT_TRUE(spine.flags & kLq);
    // The relative rotation is the inverse of the Hips' times the Spine's, whose w is h * h + h *
    // h = 1. The absolute value is taken because a quaternion and its negative are the same
    // rotation.
    EXPECT_NEAR(std::abs(spine.values[8]), 1, 1e-9) << "Spine relative to Hips is the identity";
}

TEST_F(Skeleton, MarkerSetNeedsANamedNodeBelowAnActiveOne) {
    log_capture log;
    ASSERT_TRUE(hub->update_configuration());
    frame_map frame;
    for (const auto key : keys) {
        frame[key] = make_node(key);
    }
    EXPECT_FALSE(hub->set_pose_marker("Hips", frame)) << "Hips has nothing above it";
    // Other messages may come first, so the last line is the one compared, and it is looked up
    // only once the list is known not to be empty.
    auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "failed to initialize marker definition for at least one Node");

    ASSERT_TRUE(hub->set_pose_marker("Head", frame));
    lines = log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "initialized marker set for 2 Nodes");
}

TEST_F(Skeleton, MarkerSetWaitsForAPublishedFrame) {
    ASSERT_TRUE(hub->update_configuration());
    const auto start = std::chrono::steady_clock::now();
    // Called without a frame, the hub waits for one to be published and gives up after at least
    // two seconds, which this test therefore takes to run.
    EXPECT_FALSE(hub->set_pose_marker("Head")) << "no source: no frame to take markers from";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A tracker that asks the hub for state from inside its update.
class calling_back : public QTX::veltra::tracker::base {
public:
    explicit calling_back(shared_data& hub) : hub_(hub) {}
    int get_api_version() const override { return 100000; }
    void destroy() override {}
    int get_plugin_api_version() const override { return 400200; }
    std::string get_plugin_name() const override { return "echo"; }
    std::string get_plugin_description() const override { return {}; }
    bool supports_hierarchy(QTX::track::hierarchy&) override { return true; }
    bool initialize(QTX::track::hierarchy&, int) override { return true; }
    bool update(frame_map&, bool, const std::string&) override {
        // The channel map is asked for only if is_tracking() returns false, as it should when
        // refused. The flag then shows that the second call was answered while the frame lock was
        // held.
        answered = hub_.is_tracking() || !hub_.get_channel_map().empty();
        return true;
    }
    bool update_stream(QTX::track::offline::basic_data_stream<double>&) override { return false; }
    void reset() override {}
    bool is_enabled() override { return true; }
    int get_priority() override { return 0; }
    std::unique_ptr<base> clone() override { return nullptr; }
    void set_log_callback(log_callback) override {}
    bool answered = false;

private:
    shared_data& hub_;
};

TEST_F(Skeleton, TrackerCallingBackIsRefusedNotDeadlocked) {
    log_capture log;
    auto tracker = std::make_unique<calling_back>(*hub);
    // The raw pointer is taken before the hub receives ownership; it stays usable as long as the
    // hub keeps the tracker.
    auto* t = tracker.get();
    hub->insert_tracker(std::move(tracker));
    frame_map nodes;
    for (std::size_t i = 0; i < 3; ++i) {
        nodes[keys[i]] = make_node(keys[i]);
    }
    // A deadlock would show as a test that hangs here, not as a failed check. The tracker has run
    // by the time the call returns, so its flag can be read next.
    ASSERT_TRUE(hub->set_all(1, 0, nodes));
    EXPECT_TRUE(t->answered) << "hub operations without the frame lock still answer";
    // A busy machine may also log the tracker as slower than a frame.
    EXPECT_THAT(log.take(), testing::Contains(has_text("refused is_tracking, called from tracker "
                                                       "code while the hub holds its frame lock")));
}

TEST(Location, DistanceOnTheSphere) {
    // The points are latitude and longitude in degrees, twice. Half way round the equator is pi
    // times the radius, here 6378100 m. A latitude of 91 or a longitude of 181 is out of range and
    // gives 0, the same answer as for two equal points.
    const struct {
        double p[4];
        double metres;
    } rows[] = {{{0, 0, 0, 180}, 20037392.10386106},
                {{12, 34, 12, 34}, 0},
                {{91, 0, 0, 0}, 0},
                {{0, 0, 0, 181}, 0}};
    for (const auto& r : rows) {
        EXPECT_NEAR(QTX::veltra::location_scalar_distance(r.p), r.metres, 1e-6);
    }
}

TEST(Location, SettingTheLocationComputesTheReference) {
    auto hub = make_hub();
    bool changed = true;
    // Latitude steps of 999 m and then 1000 m more along a meridian.
    const double metre = 1 / QTX::veltra::kEarthRadiusMetres / QTX::math::kRadiansPerDegree;
    ASSERT_TRUE(hub->set_location(45, 7, 300, "", "", false, changed));
    const QTX::geomagnetic::geographic_point model(45, 7, 300);
    const auto reference = hub->get_reference();
    ASSERT_EQ(reference.size(), 6u);
    // The components are stored as north, down, east, not in the order north, east, down. Equality
    // is exact because the model is computed from the same inputs.
    EXPECT_EQ(reference[0], model.north);
    EXPECT_EQ(reference[1], model.down);
    EXPECT_EQ(reference[2], model.east);
    EXPECT_EQ(reference[4], 1);
    ASSERT_TRUE(hub->set_location(45 + 999 * metre, 7, 300, "", "", false, changed));
    EXPECT_FALSE(changed);
    // This point is 2000 m from the first one and 1001 m from the one just set, so it counts as a
    // change measured from either.
    ASSERT_TRUE(hub->set_location(45 + 2000 * metre, 7, 300, "", "", false, changed));
    EXPECT_TRUE(changed);

    // Too close to a pole for the model: refused, the location stays, the reference is reset.
    EXPECT_FALSE(hub->set_location(89.9995, 0, 0, "", "", false, changed));
    // A refused call also writes the flag: it was true from the call before.
    EXPECT_FALSE(changed);
    EXPECT_NEAR(hub->get_location()[0], 45 + 2000 * metre, 1e-12);
    const auto defaults = hub->get_reference();
    EXPECT_TRUE(
        std::equal(defaults.begin(), defaults.end(), QTX::veltra::Default::kReference.begin()));
    // A reference set by hand replaces the whole vector, which shrinks from six values to three.
    hub->set_reference(1, 2, 3);
    EXPECT_EQ(hub->get_reference(), (std::vector<double>{1, 2, 3}));
}

TEST(Location, ActorDimensionsAreCompleted) {
    auto hub = make_hub();
    EXPECT_EQ(hub->get_ractor(), (std::vector<double>{178, 178, 89}));
    // A missing or negative height becomes 178. A second value that is missing takes the height,
    // and a third that is missing, negative or zero takes half of it: 170 gives 85. The empty row
    // after 180 shows that gaps are filled from the defaults, not from the previous actor.
    const struct {
        std::vector<double> given, kept;
    } rows[] = {{{180}, {180, 180, 90}},
                {{}, {178, 178, 89}},
                {{-1, 60, -1}, {178, 60, 89}},
                {{170, 60, 0}, {170, 60, 85}}};
    for (const auto& r : rows) {
        EXPECT_TRUE(hub->set_ractor("actor", r.given)) << "no configured node: nothing to fail";
        EXPECT_EQ(hub->get_ractor(), r.kept);
    }
}

} // namespace
