/*
 * Pins down the node type and its validator: what a new node holds, how out-of-range or non-finite
 * values are corrected, how rotation angles become quaternions, and what equality compares. Most
 * validator tests set a raw field, pass the node through validated() and compare the result with
 * an expected value or with a default node. Correction happens in the validator and not on plain
 * field assignment, so a node can hold bad values until it is validated. The last test and the
 * compile-time checks cover the shared slot, which validates on construction and on set, and whose
 * copies all see the same node.
 */
#include "configuration/configuration_node.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_validator;
using QTX::veltra::configuration_node_value;

// Takes the node by value, so the caller's node keeps its raw fields and can be validated again
// after another change, as the uuid checks do.
configuration_node validated(configuration_node node) {
    return configuration_node_validator{}(node);
}

TEST(ConfigurationNode, ConstructorDefaults) {
    const configuration_node n("a", "b", "c");
    EXPECT_EQ(n.id, "a");
    EXPECT_EQ(n.name, "b");
    EXPECT_EQ(n.source, "c");
    EXPECT_EQ(n.key, 0u);
    EXPECT_EQ(n.gselect, 2);
    EXPECT_EQ(n.time_step, 0.01);
    EXPECT_EQ(n.gain, 0.5);
    EXPECT_EQ(n.gain_sensor, 1);
    EXPECT_EQ(n.track_gyroscope_bias, 1);
    // A new node has an all-zero calibration, which is not what reset_calibration() leaves behind:
    // that writes 0 and 1 alternately.
    for (double v : n.calibrate) {
        EXPECT_EQ(v, 0);
    }
    EXPECT_TRUE(n.geomagnetic.empty());
    EXPECT_TRUE(n.active);
    EXPECT_FALSE(n.bus);
    EXPECT_EQ(n.marker, (std::array<double, 7>{1, 0, 0, 0, 0, 0, 0}));
    // The quaternion lists w first, so {1, 0, 0, 0} is the identity, and the first four marker
    // elements above follow the same order.
    EXPECT_EQ(n.get_orient(), (QTX::math::quaternion<double>{1, 0, 0, 0}));
    EXPECT_EQ(n.flags, 0u);
}

TEST(ConfigurationNode, ResetCalibrationClearsOnlyLowFlagBits) {
    configuration_node n("a", "", "");
    // Filling with 7 first proves that both the zeros and the ones are written by the reset, since
    // neither could be left over.
    n.calibrate.fill(7);
    n.flags = 0xFF;
    n.reset_calibration();
    for (std::size_t i = 0; i < n.calibrate.size(); ++i) {
        EXPECT_EQ(n.calibrate[i], i % 2 == 0 ? 0 : 1) << i;
    }
    // 0xFF becomes 0xF8: the three lowest bits are cleared and the other five must survive the
    // reset.
    EXPECT_EQ(n.flags, 0xF8u);
}

// One row of the correction table. The set and get functions hide which field is meant, so a
// single loop can check fields with quite different rules; field serves only the failure message.
struct correction {
    const char* field;
    std::function<void(configuration_node&, double)> set;
    std::function<double(const configuration_node&)> get;
    double in;
    double out;
};

// Covers finite numbers only; NaN and the infinities follow another rule, tested below.
TEST(ConfigurationNodeValidator, CorrectsOutOfRangeNumbers) {
    auto gs = [](configuration_node& n, double v) { n.gselect = v; };
    auto gg = [](const configuration_node& n) { return n.gselect; };
    auto ts = [](configuration_node& n, double v) { n.time_step = v; };
    auto tg = [](const configuration_node& n) { return n.time_step; };
    auto ps = [](configuration_node& n, double v) { n.pipeline_select = v; };
    auto pg = [](const configuration_node& n) { return n.pipeline_select; };
    auto vs = [](configuration_node& n, double v) { n.node_version = v; };
    auto vg = [](const configuration_node& n) { return n.node_version; };
    auto ks = [](configuration_node& n, double v) { n.gain = v; };
    auto kg = [](const configuration_node& n) { return n.gain; };
    auto bs = [](configuration_node& n, double v) { n.track_gyroscope_bias = v; };
    auto bg = [](const configuration_node& n) { return n.track_gyroscope_bias; };
    // gselect goes up to the next of 2, 4, 6, 8 and 16, so 5 gives 6 and 100 stops at 16. A
    // positive time_step is held between 1e-6 and 1, while zero stays zero and a negative one
    // becomes zero. pipeline_select falls back to 0 unless it is a listed value, with room for
    // rounding noise: 3.000000000000001 gives 3. A node_version under 6 is mapped to a later one,
    // such as 2.5 to 8; from 6 on it is rounded up, as 6.5 to 7, and capped at 16.
    const std::vector<correction> table = {
        {"gselect", gs, gg, 0, 2},
        {"gselect", gs, gg, 3, 4},
        {"gselect", gs, gg, 5, 6},
        {"gselect", gs, gg, 8, 8},
        {"gselect", gs, gg, 9, 16},
        {"gselect", gs, gg, 100, 16},
        {"time_step", ts, tg, -1, 0},
        {"time_step", ts, tg, 0, 0},
        {"time_step", ts, tg, 1e-9, 1e-6},
        {"time_step", ts, tg, 2, 1},
        {"time_step", ts, tg, 0.005, 0.005},
        {"gain", ks, kg, -0.5, 0},
        {"gain", ks, kg, 1.5, 1},
        {"gain", ks, kg, 0.25, 0.25},
        {"track_gyroscope_bias", bs, bg, 3, 1},
        {"pipeline_select", ps, pg, -1, -1},
        {"pipeline_select", ps, pg, 0, 0},
        {"pipeline_select", ps, pg, 1, 1},
        {"pipeline_select", ps, pg, 3, 3},
        {"pipeline_select", ps, pg, 4, 4},
        {"pipeline_select", ps, pg, 5, 5},
        {"pipeline_select", ps, pg, 2, 0},
        {"pipeline_select", ps, pg, 0.5, 0},
        {"pipeline_select", ps, pg, -2, 0},
        {"pipeline_select", ps, pg, 6, 0},
        {"pipeline_select", ps, pg, 3.000000000000001, 3},
        {"node_version", vs, vg, -3, 0},
        {"node_version", vs, vg, 0.5, 6},
        {"node_version", vs, vg, 2, 8},
        {"node_version", vs, vg, 2.5, 8},
        {"node_version", vs, vg, 3, 11},
        {"node_version", vs, vg, 4, 12},
        {"node_version", vs, vg, 5.5, 13},
        {"node_version", vs, vg, 6, 6},
        {"node_version", vs, vg, 6.5, 7},
        {"node_version", vs, vg, 13.5, 14},
        {"node_version", vs, vg, 15, 15},
        {"node_version", vs, vg, 16, 16},
        {"node_version", vs, vg, 20, 16},
    };
    for (const correction& c : table) {
        // A fresh node for each row keeps one correction from affecting the next. The comparison
        // is exact, so a corrected value has to be the very limit and not merely close to it.
        configuration_node n("a", "", "");
        c.set(n, c.in);
        EXPECT_EQ(c.get(validated(n)), c.out) << c.field << " " << c.in;
    }
}

// A number without a JSON text (saved as null, read back as a default or not at all) takes
// its field's default; in a list only the element that is not finite does.
TEST(ConfigurationNodeValidator, NonFiniteNumbersTakeTheFieldDefault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const configuration_node d("a", "", "");
    // Pointers to members let one loop cover the scalar fields. In n.*f.member the dot binds
    // tighter, so it reads as n.*(f.member).
    const struct {
        const char* field;
        double configuration_node::*member;
    } scalars[] = {
        {"gselect", &configuration_node::gselect},
        {"time_step", &configuration_node::time_step},
        {"gain", &configuration_node::gain},
        {"gain_sensor", &configuration_node::gain_sensor},
        {"track_gyroscope_bias", &configuration_node::track_gyroscope_bias},
        {"pipeline_select", &configuration_node::pipeline_select},
        {"node_version", &configuration_node::node_version},
        {"mass", &configuration_node::mass},
    };
    for (const auto& f : scalars) {
        for (const double bad : {nan, inf, -inf}) {
            configuration_node n = d;
            n.*f.member = bad;
            // The expected value comes from the default node d and is not a limit of the range: an
            // infinite gain gives 0.5, whereas 1.5 would be cut to 1.
            EXPECT_EQ(validated(n).*f.member, d.*f.member) << f.field << " " << bad;
        }
    }

    configuration_node n = d;
    n.translate = {1, nan, 3};
    n.translate_base = {-inf, 2, 3};
    // The defaults go by position: the NaN in front becomes 1 because a default marker starts with
    // 1, and the infinity at the end becomes 0.
    n.marker = {nan, 0.5, 0, 0, 0, 0, inf};
    n.calibrate.fill(2);
    n.calibrate[17] = nan;
    // This list is the exception to the correction by element. Its default is empty, so there is
    // no value to put in place of the infinity and the whole list is dropped.
    n.geomagnetic = {1, 2, inf, 0, 1, 0};
    n.set_rotate({nan, 90, 0});
    n.set_pose({0, 0, inf});
    const configuration_node v = validated(n);
    EXPECT_EQ(v.translate, (std::array<double, 3>{1, 0, 3}));
    EXPECT_EQ(v.translate_base, (std::array<double, 3>{0, 2, 3}));
    EXPECT_EQ(v.marker, (std::array<double, 7>{1, 0.5, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v.calibrate[16], 2);
    EXPECT_EQ(v.calibrate[17], 0);
    EXPECT_TRUE(v.geomagnetic.empty());
    configuration_node turned = d;
    // The angles must come out as {0, 90, 0}, and the quaternion must match them too. Comparing
    // with a node turned by the setter shows that no NaN stays behind in the derived value.
    turned.set_rotate({0, 90, 0});
    EXPECT_EQ(v.get_rotate(), turned.get_rotate());
    EXPECT_EQ(v.get_orient(), turned.get_orient());
    EXPECT_EQ(v.get_pose(), d.get_pose());
    EXPECT_EQ(v.get_pose_orient(), d.get_pose_orient());
}

TEST(ConfigurationNodeValidator, CorrectsTexts) {
    // The leading blanks and the digit go, as does the exclamation mark, while hyphen and
    // underscore may stay inside an id.
    configuration_node n("  3abc-d_e!", "", "");
    EXPECT_EQ(validated(n).id, "abc-d_e");

    struct row {
        std::string parent;
        std::string expected;
    };
    // A bad parent is cleared where a bad id is trimmed: "9x" gives an empty text and not "x". A
    // node that names itself as parent loses the parent as well.
    const std::vector<row> parents = {
        {"node", ""}, {"no de", ""}, {"9x", ""}, {"other", "other"}, {"", ""}};
    for (const row& r : parents) {
        configuration_node p("node", "", "");
        p.parent = r.parent;
        EXPECT_EQ(validated(p).parent, r.expected) << r.parent;
    }

    configuration_node u("a", "", "");
    u.uuid = "not a uuid";
    EXPECT_EQ(validated(u).uuid, "");
    // Braces and capitals are accepted on input but the stored form has neither, so equal
    // identifiers end up as equal texts.
    u.uuid = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0}";
    EXPECT_EQ(validated(u).uuid, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
}

TEST(ConfigurationNodeValidator, GeomagneticHoldsNoneOrSixValues) {
    // Sizes on both sides of six are tried: seven values are dropped as a whole and not cut down
    // to six, and three are not filled up here, although the JSON reader does extend a list of
    // three.
    for (std::size_t size : {0u, 3u, 6u, 7u}) {
        configuration_node n("a", "", "");
        n.geomagnetic.assign(size, 1.0);
        EXPECT_EQ(validated(n).geomagnetic.size(), size == 6 ? 6u : 0u) << size;
    }
}

TEST(ConfigurationNodeValidator, LeavesRunTimeAndDerivedFieldsAlone) {
    configuration_node n("a", "", "");
    n.flags = 0x55;
    n.accel = true;
    n.set_rotate({10, 20, 30});
    const configuration_node v = validated(n);
    // Comparing whole nodes catches a change in any compared field, not only in the three set
    // above.
    EXPECT_EQ(v, n);
}

TEST(ConfigurationNode, RotationFromAngles) {
    configuration_node n("a", "", "");
    // An angle this small is turned into an exact zero, so both the angles and the quaternion can
    // be compared without a tolerance.
    n.set_rotate({0, 0, 1e-16});
    EXPECT_EQ(n.get_rotate(), (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(n.get_orient(), (QTX::math::quaternion<double>{1, 0, 0, 0}));

    n.set_rotate({90, 0, 0});
    EXPECT_EQ(n.get_rotate(), (std::array<double, 3>{90, 0, 0}));
    // A turn of 90 degrees about the first axis uses the half angle of 45 degrees, so w and x are
    // both sqrt(0.5) and y and z vanish.
    const auto q = n.get_orient();
    EXPECT_NEAR(q.w, std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(q.x, std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(q.y, 0, 1e-12);
    EXPECT_NEAR(q.z, 0, 1e-12);

    n.set_pose({0, 0, 90});
    EXPECT_NEAR(n.get_pose_orient().z, std::sqrt(0.5), 1e-12);
    // Going back to zero angles must give the exact identity again, with nothing left of the
    // previous turn.
    n.set_pose({0, 0, 0});
    EXPECT_EQ(n.get_pose_orient(), (QTX::math::quaternion<double>{1, 0, 0, 0}));
}

TEST(ConfigurationNode, EqualityCoversEveryField) {
    const configuration_node base("a", "b", "c");
    EXPECT_EQ(base, configuration_node("a", "b", "c"));
    // Each entry makes one change to its own copy of base, so a field missing from the comparison
    // shows up as a single failing index.
    std::vector<std::function<void(configuration_node&)>> changes = {
        [](configuration_node& n) { n.flags = 1; },
        [](configuration_node& n) { n.accel = true; },
        [](configuration_node& n) { n.translate_base[2] = 1; },
        [](configuration_node& n) { n.uuid = "x"; },
        [](configuration_node& n) {
            n.set_pose({1, 0, 0});
        },
        [](configuration_node& n) { n.geomagnetic.push_back(0); },
        [](configuration_node& n) { n.mass = std::numeric_limits<double>::quiet_NaN(); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        configuration_node changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << i;
    }
    configuration_node nan = base;
    // NaN differs from itself, so a node holding one is unequal even to its own copy. Code that
    // uses equality to detect changes would see one every time, unless the node was validated
    // first.
    nan.gain = std::numeric_limits<double>::quiet_NaN();
    const configuration_node copy = nan;
    EXPECT_NE(nan, copy);
}

TEST(ValidatedSharedValue, CopiesShareOneValidatedSlot) {
    // The constructor validates too: " 1a" is stored as "a".
    configuration_node_value first(configuration_node(" 1a", "", ""));
    EXPECT_EQ(first.get().id, "a");
    configuration_node_value second = first;
    configuration_node n = second.get();
    n.gselect = 5;
    // The 5 set through second is read as 6 through first, so validation and sharing are both at
    // work in one call.
    second.set(n);
    EXPECT_EQ(first.get().gselect, 6);
    EXPECT_TRUE(first.shares(second));
    // Building a value from the node that get() returns makes a separate slot, even though the
    // contents are equal. Only copying the value object shares.
    EXPECT_FALSE(first.shares(configuration_node_value(first.get())));
}

// The plain slot under a validated one would store a value unchecked; nothing outside can reach
// it, neither as a reference nor as a sliced copy that shares the live node.
using plain_slot = QTX::utility::basic_shared_value<configuration_node>;
// is_convertible looks at implicit conversions only; the is_constructible check below also rules
// out an explicit cast to the plain slot. A violation stops the build and needs no test run.
static_assert(!std::is_convertible_v<configuration_node_value&, plain_slot&>);
static_assert(!std::is_convertible_v<configuration_node_value*, plain_slot*>);
static_assert(!std::is_constructible_v<plain_slot, const configuration_node_value&>);
static_assert(!std::is_assignable_v<plain_slot&, const configuration_node_value&>);
// The plain slot keeps its own set for values that need no validation.
static_assert(requires(plain_slot slot, configuration_node node) { slot.set(node); });

} // namespace
