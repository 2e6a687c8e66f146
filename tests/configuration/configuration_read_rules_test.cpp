/*
 * Checks how one JSON object becomes a node when members are absent, malformed or of an unusual
 * length. A text is parsed into a property tree, and make_node reads that tree on top of a
 * prototype node. Prototypes are given values that differ from the constructor's, so a result
 * tells whether it came from the text, the prototype or a fixed reset value. The final test reads
 * a whole configuration, where the top object plays the prototype for its items.
 */
#include "configuration/configuration_io.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <cmath>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

using QTX::veltra::configuration;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;
using QTX::veltra::detail::json_to_node_visitor;
using marker_t = std::array<double, 7>;

// A property tree keeps scalars as text, so true and "true", or -1 and "-1", reach the reader
// alike. read_json throws on malformed JSON, which would fail the test before any node is made.
boost::property_tree::ptree parse(const std::string& json) {
    boost::property_tree::ptree tree;
    std::istringstream in(json);
    boost::property_tree::read_json(in, tree);
    return tree;
}

configuration_node read(const std::string& json, const configuration_node& prototype) {
    return json_to_node_visitor::make_node(parse(json), prototype);
}

// This prototype has an empty name and source and, by the constructor's default, is active. Tests
// that depend on another starting value pass their own.
configuration_node read(const std::string& json) {
    return read(json, configuration_node("default", "", ""));
}

// The order of choice is the object's own name, then the prototype's, then the object's id, the
// last only if it differs from the prototype's id.
TEST(ConfigurationReadRules, NameFallsBackToId) {
    EXPECT_EQ(read(R"({"id": "A"})").name, "A");
    EXPECT_EQ(read(R"({"id": "A", "name": "x"})").name, "x");
    // The prototype's own id gives no name.
    EXPECT_EQ(read(R"({"id": "default"})").name, "");
    configuration_node named("default", "Proto", "");
    EXPECT_EQ(read(R"({"id": "A"})", named).name, "Proto");
}

// Without the member, the flag is true exactly when the resulting source is not empty, whether
// that source is the object's own or inherited. The prototype's flag has no say in this: the first
// case gives false from an active prototype, the next two give true from inactive ones.
TEST(ConfigurationReadRules, AbsentActiveFollowsTheSource) {
    configuration_node inactive("default", "", "");
    inactive.active = false;
    configuration_node with_source("default", "", "bus://x");
    with_source.active = false;
    EXPECT_FALSE(read(R"({"id": "A"})").active);
    EXPECT_TRUE(read(R"({"id": "A", "source": "s"})", inactive).active);
    EXPECT_TRUE(read(R"({"id": "A"})", with_source).active);
    EXPECT_FALSE(read(R"({"id": "A", "source": "s", "active": false})").active);
    EXPECT_TRUE(read(R"({"id": "A", "active": "1"})").active);
    // A value that does not convert leaves the prototype's flag.
    EXPECT_FALSE(read(R"({"id": "A", "active": "yes"})", inactive).active);
}

TEST(ConfigurationReadRules, MarkerStartsFromItsResetValue) {
    configuration_node proto("default", "", "");
    // Differs from the reset value in both the rotation and the last three elements, so anything
    // taken over from the prototype would show.
    proto.marker = {0, 0, 0, 1, 5, 5, 5};
    const double h = std::sqrt(0.5);
    struct row {
        const char* json;
        marker_t expected;
    };
    // The count decides the reading. Four or seven numbers start with a quaternion, three or six
    // with angles in degrees, and the last three elements are zero unless given. So [0, 0, 90, 1,
    // 2, 3] has a half angle of 45 degrees and gives h, 0, 0, h and then 1, 2, 3. Any other count,
    // or an element that is no number, gives the reset value and not the prototype's marker.
    const std::vector<row> rows = {
        {R"({})", {1, 0, 0, 0, 0, 0, 0}},
        {R"({"marker": [0, 1, 0, 0, 7, 8, 9]})", {0, 1, 0, 0, 7, 8, 9}},
        {R"({"marker": [0, 0, 1, 0]})", {0, 0, 1, 0, 0, 0, 0}},
        {R"({"marker": [0, 0, 0]})", {1, 0, 0, 0, 0, 0, 0}},
        {R"({"marker": [0, 0, 90, 1, 2, 3]})", {h, 0, 0, h, 1, 2, 3}},
        {R"({"marker": "90 0 0"})", {h, h, 0, 0, 0, 0, 0}},
        {R"({"marker": [0, 0, "x"]})", {1, 0, 0, 0, 0, 0, 0}},
        {R"({"marker": [1, 2]})", {1, 0, 0, 0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        const marker_t m = read(r.json, proto).marker;
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_NEAR(m[i], r.expected[i], 1e-12) << r.json << " at " << i;
        }
    }
}

TEST(ConfigurationReadRules, GeomagneticListsOfSixOrThree) {
    configuration_node proto("default", "", "");
    // The nines mark the prototype's list. Unlike the marker, a list that cannot be used leaves
    // them in place.
    proto.geomagnetic = {9, 9, 9, 9, 9, 9};
    struct row {
        const char* json;
        std::vector<double> expected;
    };
    // Three values are completed with 0, 1, 0 to make six. Four values are refused, neither cut
    // nor filled up.
    const std::vector<row> rows = {
        {R"({"geomagnetic": [1, 2, 3, 4, 5, 6]})", {1, 2, 3, 4, 5, 6}},
        {R"({"geomagnetic": [1, 2, 3]})", {1, 2, 3, 0, 1, 0}},
        {R"({"geomagnetic": "1 2 3"})", {1, 2, 3, 0, 1, 0}},
        {R"({"geomagnetic": [1, 2]})", {9, 9, 9, 9, 9, 9}},
        {R"({"geomagnetic": [1, 2, 3, 4]})", {9, 9, 9, 9, 9, 9}},
        {R"({"geomagnetic": [1, "x", 3]})", {9, 9, 9, 9, 9, 9}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(read(r.json, proto).geomagnetic, r.expected) << r.json;
    }
}

TEST(ConfigurationReadRules, PoseFromAnglesOrQuaternion) {
    using triple = std::array<double, 3>;
    // std::to_string writes six decimals, so the text holds 0.707107 and the quaternion is
    // slightly off unit length. That is why the angles are compared to within 1e-4 degrees only.
    const double h = std::sqrt(0.5);
    struct row {
        std::string json;
        triple expected;
    };
    // Three numbers are angles and four are a quaternion with w first. In the last two rows 2(wy -
    // xz) is 1 and -1, which puts the middle angle at 90 and -90; atan2(x, w) then gives 45 and
    // -45.
    const std::vector<row> rows = {
        {R"({"pose": [10, 20, 30]})", {10, 20, 30}},
        {R"({"pose": [1, 0, 0, 0]})", {0, 0, 0}},
        {R"({"pose": [)" + std::to_string(h) + R"(, 0, 0, )" + std::to_string(h) + "]}",
         {0, 0, 90}},
        // Gimbal lock (s = 1): the first angle is atan2(x, w), not twice that, and the third 0.
        {R"({"pose": [0.5, 0.5, 0.5, -0.5]})", {45, 90, 0}},
        {R"({"pose": [0.5, -0.5, -0.5, -0.5]})", {-45, -90, 0}},
    };
    for (const row& r : rows) {
        const configuration_node n = read(r.json);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(n.get_pose()[i], r.expected[i], 1e-4) << r.json << " at " << i;
        }
    }
}

TEST(ConfigurationReadRules, CalibrationFlag) {
    configuration_node proto("default", "", "");
    // Bit 2 is set beforehand to show that the reader adds bit 0 to the inherited flags and does
    // not replace them: 4 becomes 5.
    proto.flags = 4;
    const std::string zeros = R"({"calibrate": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})";
    const std::string usual = R"({"calibrate": [0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1]})";
    // An all-zero calibration counts as none, so the flag stays off even though the member is
    // present and complete.
    EXPECT_EQ(read(zeros, proto).flags, 4u);
    EXPECT_EQ(read(usual, proto).flags, 5u);
    EXPECT_EQ(read(usual, proto).calibrate[17], 1);
    // Two values are not a full set of eighteen; the list does not count as a calibration,
    // although its numbers are not zero.
    EXPECT_EQ(read(R"({"calibrate": [1, 2]})", proto).flags, 4u);
}

TEST(ConfigurationReadRules, TranslateBaseDefaultsToTranslate) {
    configuration_node proto("default", "", "");
    // The sevens must not appear when translate_base is absent or has the wrong count: it then
    // follows the translate just read, not the prototype.
    proto.translate_base = {7, 7, 7};
    using triple = std::array<double, 3>;
    struct row {
        const char* json;
        triple expected;
    };
    const std::vector<row> rows = {
        {R"({"translate": [1, 2, 3]})", {1, 2, 3}},
        {R"({"translate": [1, 2, 3], "translate_base": [4, 5, 6]})", {4, 5, 6}},
        {R"({"translate": [1, 2, 3], "translate_base": [4, 5]})", {1, 2, 3}},
        {R"({"translate": [1, 2, 3], "translate_base": "1,2,3"})", {1, 2, 3}},
        // Elements that do not convert leave the field as it was.
        {R"({"translate": [1, 2, 3], "translate_base": [4, "x", 6]})", {7, 7, 7}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(read(r.json, proto).translate_base, r.expected) << r.json;
    }
}

TEST(ConfigurationReadRules, ValuesThatDoNotConvertLeaveTheField) {
    configuration_node proto("default", "", "");
    // 8 is neither the constructor's default nor in the text, so finding it afterwards proves that
    // the prototype's value was kept.
    proto.gselect = 8;
    proto.uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
    // Blanks around a number are accepted, and a number may be quoted. A rotate with two values is
    // ignored as a whole.
    const configuration_node n = read(
        R"({"gselect": "many", "gain": " 0.25 ", "uuid": "nope", "key": "12", "rotate": [1, 2]})",
        proto);
    EXPECT_EQ(n.gselect, 8);
    EXPECT_EQ(n.gain, 0.25);
    EXPECT_EQ(n.uuid, proto.uuid);
    EXPECT_EQ(n.key, 12u);
    EXPECT_EQ(n.get_rotate(), (std::array<double, 3>{0, 0, 0}));
    // An identifier without hyphens is accepted and stored in the hyphenated lower-case form.
    EXPECT_EQ(read(R"({"uuid": "0F1E2D3C4B5A49788695A4B3C2D1E0F0"})").uuid,
              "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
    EXPECT_TRUE(read(R"({"accel": true})").accel);
}

// An unsigned field takes digits only: a sign, which the stream conversion would wrap around,
// leaves the field as it was.
TEST(ConfigurationReadRules, UnsignedKeyRefusesASign) {
    configuration_node proto("default", "", "");
    // With 7 as the start, refusing " -0" can be told from reading it as zero.
    proto.key = 7;
    const struct {
        const char* json;
        std::uint64_t key;
    } rows[] = {
        {R"({"key": "-1"})", 7},
        {R"({"key": -1})", 7},
        {R"({"key": " -0"})", 7},
        {R"({"key": "+5"})", 7},
        {R"({"key": "18446744073709551615"})", 18446744073709551615u},
        {R"({"key": "18446744073709551616"})", 7},
        {R"({"key": " 42 "})", 42},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(read(r.json, proto).key, r.key) << r.json;
    }
}

TEST(ConfigurationReadRules, ItemsInheritTheTopObject) {
    configuration c;
    // Item A gives only its id and so takes over source and uuid, while B gives an empty source,
    // which counts as present and blocks the inherited one.
    ASSERT_TRUE(c.read_string(R"({"type": "node", "id": "base", "source": "bus://u",
        "uuid": "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", "marker": [0, 1, 0, 0, 0, 0, 0],
        "active": false, "items": [{"type": "node", "id": "A"},
                                   {"type": "node", "id": "B", "source": ""}]})"));
    // Reading into an empty configuration makes the top object the (active) default node.
    EXPECT_TRUE(c.get_default_node().active);
    EXPECT_EQ(c.get_default_node().marker, (marker_t{0, 1, 0, 0, 0, 0, 0}));
    configuration_node_value a, b;
    ASSERT_TRUE(c.get_node("A", a));
    ASSERT_TRUE(c.get_node("B", b));
    EXPECT_EQ(a.get().uuid, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
    // A is active because of the inherited source, despite the "active": false in the top object;
    // B has no source and is not.
    EXPECT_TRUE(a.get().active);
    EXPECT_FALSE(b.get().active);
    // The marker is not inherited: an item without one gets the reset value, even though the
    // default node has another.
    EXPECT_EQ(a.get().marker, (marker_t{1, 0, 0, 0, 0, 0, 0}));
}

} // namespace
