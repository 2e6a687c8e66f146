/*
 * Writes randomly built configurations as JSON, reads them back and compares the results. Full
 * texts must give an equal configuration. Compact texts leave members out, so the nodes read back
 * may differ from the originals; expected_from_compact() works out what the reader should make of
 * each one. The generator draws only values that validation keeps and six decimals can hold, and
 * random_default() and random_nodes() then set the flags as the reader would derive them. Seeds
 * are fixed and appear in the failure messages, so a failing case can be run again.
 */
#include "configuration/configuration.hpp"
#include "configuration/configuration_io.hpp"
#include "configuration/configuration_log_capture.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using QTX::veltra::configuration;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;

// Random trees of valid nodes whose numbers survive the six-decimal number text.
class generator {
public:
    // Every draw comes from this one engine, so adding, removing or moving a draw changes all
    // later values of a seed. The standard leaves the distribution's algorithm open, so another
    // standard library may build other trees from the same seeds.
    explicit generator(unsigned seed) : rng(seed) {}

    // Needs n.id to be set already, because the id is one of the names to pick from. def is the
    // default node the item will be read on top of.
    void fill_node(configuration_node& n, const configuration_node& def) {
        const std::string& default_name = def.name;
        // The id and the default's name are the cases in which compact mode leaves the name out.
        // The others test escaping of quotes, backslash and tab, and UTF-8 bytes.
        n.name = pick<std::string>({n.id, default_name, "Left \"arm\"", "back\\slash", "tab\there",
                                    "\xc3\xa9l\xc3\xa9ment", "plain"});
        n.source = pick<std::string>({"", "bus://0", "file://take/1:rate=60"});
        n.gselect = pick<double>({2, 4, 6, 8, 16});
        // Whole numbers divided by a power of ten give at most three decimals here, well within
        // the six that are written.
        n.time_step = integer(1, 1000) / 1000.0;
        n.gain = integer(0, 100) / 100.0;
        n.gain_sensor = integer(0, 100) / 100.0;
        n.track_gyroscope_bias = integer(0, 100) / 100.0;
        n.pipeline_select = pick<double>({-1, 0, 1, 3, 4, 5});
        n.node_version = pick<double>({0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
        if (coin()) {
            // Without this branch the node keeps the calibration it came with.
            for (double& v : n.calibrate) {
                v = integer(-5000, 5000) / 1000.0;
            }
        }
        n.geomagnetic.clear();
        // An item without "geomagnetic" takes the top object's: keep full texts exact.
        if (!def.geomagnetic.empty() || coin()) {
            n.geomagnetic = {fraction(), fraction(), fraction(), 0, 1, 0};
        }
        n.active = coin();
        n.bus = coin();
        n.parent = pick<std::string>({"", "Body", "bus-1"});
        n.translate = {fraction(), fraction(), fraction()};
        // Half of the time both are equal, which is the case compact mode leaves out. The calls
        // inside braces run from left to right, so the draws keep their order.
        n.translate_base = coin() ? n.translate : std::array{fraction(), fraction(), fraction()};
        for (double& v : n.marker) {
            v = coin() ? 0 : fraction();
        }
        n.mass = integer(0, 100000) / 1000.0;
        n.set_rotate(coin() ? std::array<double, 3>{} : angles());
        n.set_pose(coin() ? std::array<double, 3>{} : angles());
        // The fixed part lacks two digits, and 10 to 99 always supplies exactly two, so the text
        // has full length.
        n.uuid =
            coin() ? "" : "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0" + std::to_string(integer(10, 99));
    }

    void build(configuration& c, std::size_t count) {
        configuration_node_value root;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < count; ++i) {
            // The running index makes each id unique, whichever prefix is drawn.
            const std::string id = pick<std::string>({"n", "Seg_", "x-"}) + std::to_string(i);
            // The parent is an earlier id, so it exists already and no cycle can arise. The test
            // for an empty list must come first: for the first node the range would be 0 to -1,
            // which the distribution does not allow.
            const std::string parent =
                ids.empty() || coin() ? ""
                                      : ids[integer(0, static_cast<long long>(ids.size()) - 1)];
            configuration_node_value slot;
            // A failed ASSERT leaves build() only; the calling test goes on with the nodes
            // inserted so far.
            ASSERT_TRUE(c.insert(id, slot, parent));
            configuration_node n = slot.get();
            fill_node(n, c.get_default_node());
            // insert() has tied slot to the new node, so setting the changed copy here updates the
            // configuration.
            slot.set(n);
            ids.push_back(id);
        }
    }

    bool coin() { return integer(0, 1) == 1; }

private:
    // Returns a copy, since the list ends with the call. The list must not be empty.
    template <typename T> T pick(std::initializer_list<T> values) {
        return *(values.begin() + integer(0, static_cast<long long>(values.size()) - 1));
    }
    // Both bounds are included.
    long long integer(long long lo, long long hi) {
        return std::uniform_int_distribution<long long>(lo, hi)(rng);
    }
    double fraction() { return integer(-10000, 10000) / 1000.0; }
    // Tenths of a degree, with the middle angle kept within 90 degrees either way.
    std::array<double, 3> angles() {
        return {integer(-1800, 1800) / 10.0, integer(-900, 900) / 10.0,
                integer(-1800, 1800) / 10.0};
    }

    std::mt19937 rng;
};

constexpr std::uint32_t kCalibratedFlag = 1;

// Mirrors the reader's rule: one non-zero element is enough to set the flag.
bool calibrated(const configuration_node& n) {
    return std::any_of(n.calibrate.begin(), n.calibrate.end(), [](double v) { return v != 0; });
}

// A random default node that reads back as itself: active, a name of its own, no texts for the
// items to inherit.
configuration_node random_default(generator& g) {
    configuration_node def("default", "", "");
    // The empty node passed as def has no geomagnetic list, so a coin decides whether this one
    // gets a list.
    g.fill_node(def, configuration_node("", "", ""));
    def.name = "Default body";
    def.active = true;
    def.source.clear();
    def.parent.clear();
    def.uuid.clear();
    // Has to follow fill_node(), since the flag depends on the calibration drawn there.
    def.flags = calibrated(def) ? kCalibratedFlag : 0;
    return def;
}

void random_nodes(generator& g, configuration& c, std::size_t count) {
    g.build(c, count);
    // Reading never clears the calibration flag that items inherit from the top object.
    const std::uint32_t inherited = c.get_default_node().flags;
    // The slots share their nodes with c, so set() changes the configuration itself.
    for (auto& [id, slot] : c.get_list()) {
        configuration_node n = slot.get();
        n.flags = inherited | (calibrated(n) ? kCalibratedFlag : 0);
        slot.set(n);
    }
}

TEST(ConfigurationRoundTrip, FullTextsReadBackEqual) {
    config_test::log_capture quiet;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        generator g(seed);
        configuration c(random_default(g));
        random_nodes(g, c, 1 + seed % 9);
        std::string text;
        // The last argument changes with the seed and must not affect what is read back. The
        // second text is written with false, so the texts are compared for odd seeds only, where
        // the first was written the same way.
        ASSERT_TRUE(c.write_string_json(text, false, seed % 2 == 0)) << seed;
        configuration again;
        ASSERT_TRUE(again.read_string(text)) << seed << "\n" << text;
        EXPECT_TRUE(again == c) << seed << "\n" << text;
        std::string text_again;
        ASSERT_TRUE(again.write_string_json(text_again, false, false));
        if (seed % 2 == 1) {
            EXPECT_EQ(text_again, text) << seed;
        }
    }
}

// What the reader makes of a node written in compact mode against ref and read on top of proto:
// the members left out come from proto, except where the reader has a rule of its own.
configuration_node expected_from_compact(const configuration_node& n, const configuration_node& ref,
                                         const configuration_node& proto) {
    // Starts from the original and replaces what compact mode leaves out. The order matters:
    // active depends on the final source, and the flags on the inherited ones.
    configuration_node e = n;
    if (n.source.empty()) {
        e.source = proto.source;
    }
    // A name equal to the id is left out, yet it reads back as the prototype's name if there is
    // one; the id is only the last resort.
    const bool name_written = !n.name.empty() && n.name != n.id && n.name != ref.name;
    if (!name_written) {
        e.name = proto.name;
        if (e.name.empty() && !QTX::veltra::id_equivalent(e.id, proto.id)) {
            e.name = e.id;
        }
    }
    // A flag equal to ref's is not written, and the reader then goes by the source. An active node
    // without any source, written against an active ref, thus comes back inactive.
    if (n.active == ref.active) {
        e.active = !e.source.empty();
    }
    // Leaving out a marker equal to ref's does not bring ref's marker back, as the reader starts
    // from the reset value.
    if (n.marker == ref.marker) {
        e.marker = {1, 0, 0, 0, 0, 0, 0};
    }
    // Written only if it differs from both translate and ref's value. With translate {1, 2, 3} and
    // a base equal to ref's {0, 0, 0}, nothing is written and {1, 2, 3} is read.
    if (!(n.translate_base != n.translate && n.translate_base != ref.translate_base)) {
        e.translate_base = e.translate;
    }
    if (n.geomagnetic.size() != 6) {
        e.geomagnetic = proto.geomagnetic;
    }
    e.flags = proto.flags | (calibrated(e) ? kCalibratedFlag : 0);
    return e;
}

TEST(ConfigurationRoundTrip, CompactTextsReadBackByTheReaderRules) {
    config_test::log_capture quiet;
    for (unsigned seed = 100; seed < 160; ++seed) {
        generator g(seed);
        configuration c(random_default(g));
        random_nodes(g, c, 1 + seed % 7);
        std::string text;
        ASSERT_TRUE(c.write_string_json(text, true, false)) << seed;
        configuration again;
        ASSERT_TRUE(again.read_string(text)) << seed << "\n" << text;

        // The top object is written against an empty node but read on top of one with the id
        // "default", so ref and proto differ here.
        configuration_node expected_default =
            expected_from_compact(c.get_default_node(), configuration_node("", "", ""),
                                  configuration_node("default", "", ""));
        // Overrides the source rule, because the top object read into an empty configuration
        // becomes the active default.
        expected_default.active = true;
        const configuration_node read_default = again.get_default_node();
        EXPECT_EQ(read_default, expected_default) << seed << "\n" << text;

        const auto original = c.get_list();
        const auto read = again.get_list();
        // Stops on a size mismatch; with equal sizes, a missing id still makes at() below throw.
        ASSERT_EQ(read.size(), original.size()) << seed;
        for (const auto& [id, slot] : original) {
            // The writer compared with the original default, while the reader builds on the
            // default it has just read. The two can differ, so each takes its own role.
            const configuration_node expected =
                expected_from_compact(slot.get(), c.get_default_node(), read_default);
            EXPECT_EQ(read.at(id).get(), expected) << seed << " " << id << "\n" << text;
        }
        // Comparing nodes by id does not show how they are nested, so both trees are walked and
        // their visiting order and ancestors compared.
        QTX::veltra::detail::ancestor_id_visitor a, b;
        const auto ta = c.get_dag();
        const auto tb = again.get_dag();
        QTX::utility::traverse_node_tree(0, ta, a);
        QTX::utility::traverse_node_tree(0, tb, b);
        EXPECT_EQ(a.visit_order, b.visit_order) << seed;
        EXPECT_EQ(a.ancestors, b.ancestors) << seed;
    }
}

} // namespace
