/*
 * Checks how a configuration turns into text and back: exact JSON output, files, refused input and
 * limits on depth and size. Most tests build a configuration by insert or from a text, write it,
 * read the result into a fresh object and compare the two, so writer and reader are held to each
 * other. A node is changed through its slot: get a copy, edit it, then set it back. Tests that
 * expect failures hold a log_capture during the call and compare the lines it took, and also check
 * that the output or the held nodes were left alone.
 */
#include "configuration/configuration.hpp"
#include "configuration/configuration_log_capture.hpp"
#include "configuration/tree_depth.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using config_test::kError;
using config_test::kInfo;
using config_test::kWarn;
using config_test::log_capture;
using QTX::veltra::configuration;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;
using line = log_capture::line;

// Hips under the root, Chest under Hips.
void fill(configuration& c) {
    // The third argument of insert is the parent's id, and an empty one puts the node directly
    // under the root. A failed ASSERT leaves only this helper, so the calling test would go on
    // with a half-filled configuration.
    configuration_node_value out;
    ASSERT_TRUE(c.insert("Hips", out, ""));
    configuration_node n = out.get();
    n.source = "bus://a";
    n.name = "Hips";
    // Six values go in, but the expected texts hold just the first three.
    n.geomagnetic = {1, 2, 3, 4, 5, 6};
    n.translate = {0, 1.5, 0};
    n.set_rotate({90, 0, 0});
    out.set(n);
    ASSERT_TRUE(c.insert("Chest", out, "Hips"));
    // Fetched afresh, because out now refers to Chest; going on with the old n would copy the id,
    // source and geomagnetic values of Hips into it.
    n = out.get();
    n.name = "Upper body";
    n.gselect = 4;
    n.translate_base = {1, 2, 3};
    out.set(n);
}

// A JSON configuration text whose top object has no members but "type" and the items.
std::string items(const std::string& list) {
    // The list is pasted in unchecked, so callers can pass an empty string or broken items on
    // purpose.
    return R"({"type": "node", "items": [)" + list + "]}";
}

// Compared character by character, so member order, indentation and number format all count.
// Members with nothing to say are absent even in the full form: Chest has no source or
// geomagnetic, and Hips, being under the root, has no parent_id. Hips does show translate_base [0,
// 0, 0], since that differs from its translate [0, 1.5, 0].
const char* const kFull = R"({
  "type": "node",
  "id": "default",
  "gselect": 2,
  "time_step": 0.01,
  "gain": 0.5,
  "gain_sensor": 1,
  "track_gyroscope_bias": 1,
  "pipeline_select": 0,
  "calibrate": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
  "node_version": 0,
  "active": true,
  "bus": false,
  "rotate": [0, 0, 0],
  "translate": [0, 0, 0],
  "marker": [1, 0, 0, 0, 0, 0, 0],
  "mass": 0,
  "pose": [0, 0, 0],
  "items": [{
    "type": "node",
    "id": "Hips",
    "name": "Hips",
    "source": "bus://a",
    "gselect": 2,
    "time_step": 0.01,
    "gain": 0.5,
    "gain_sensor": 1,
    "track_gyroscope_bias": 1,
    "pipeline_select": 0,
    "calibrate": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    "geomagnetic": [1, 2, 3],
    "node_version": 0,
    "active": true,
    "bus": false,
    "rotate": [90, 0, 0],
    "translate": [0, 1.5, 0],
    "marker": [1, 0, 0, 0, 0, 0, 0],
    "mass": 0,
    "translate_base": [0, 0, 0],
    "pose": [0, 0, 0]
  }, {
    "type": "node",
    "id": "Chest",
    "name": "Upper body",
    "gselect": 4,
    "time_step": 0.01,
    "gain": 0.5,
    "gain_sensor": 1,
    "track_gyroscope_bias": 1,
    "pipeline_select": 0,
    "calibrate": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    "node_version": 0,
    "active": true,
    "bus": false,
    "parent_id": "Hips",
    "rotate": [0, 0, 0],
    "translate": [0, 0, 0],
    "marker": [1, 0, 0, 0, 0, 0, 0],
    "mass": 0,
    "translate_base": [1, 2, 3],
    "pose": [0, 0, 0]
  }]
})";

// The compact form of the same tree drops what equals the default: Chest keeps gselect 4 because
// the default is 2, and loses gain 0.5. The name of Hips goes because it repeats the id, while
// "Upper body" stays.
const char* const kCompactWithKeys = R"({
  "type": "node",
  "key": 0,
  "id": "default",
  "items": [{
    "type": "node",
    "key": 0,
    "id": "Hips",
    "source": "bus://a",
    "geomagnetic": [1, 2, 3],
    "rotate": [90, 0, 0],
    "translate": [0, 1.5, 0]
  }, {
    "type": "node",
    "key": 0,
    "id": "Chest",
    "name": "Upper body",
    "gselect": 4,
    "parent_id": "Hips",
    "translate_base": [1, 2, 3]
  }]
})";

TEST(ConfigurationWrite, FullDocument) {
    configuration c;
    fill(c);
    std::string text;
    // The first flag selects the compact form and the second adds the "key" members. Matching
    // kFull also shows that write_string produces JSON.
    ASSERT_TRUE(c.write_string(text, false, false));
    EXPECT_EQ(text, kFull);
}

TEST(ConfigurationWrite, CompactDocumentWithKeys) {
    configuration c;
    fill(c);
    std::string text;
    ASSERT_TRUE(c.write_string_json(text, true, true));
    EXPECT_EQ(text, kCompactWithKeys);
}

TEST(ConfigurationWrite, CompactLeavesOutNaNAndNamesEqualToId) {
    configuration c;
    configuration_node_value out;
    ASSERT_TRUE(c.insert("A", out, ""));
    configuration_node n = out.get();
    n.name = "A";
    // A NaN has no JSON number, so it must not reach the text in any form.
    n.mass = std::numeric_limits<double>::quiet_NaN();
    out.set(n);
    std::string text;
    ASSERT_TRUE(c.write_string_json(text, true, false));
    // Neither name nor mass appears: the item shrinks to its type and id.
    EXPECT_EQ(text, "{\n  \"type\": \"node\",\n  \"id\": \"default\",\n  \"items\": [{\n"
                    "    \"type\": \"node\",\n    \"id\": \"A\"\n  }]\n}");
}

TEST(ConfigurationWrite, ItemsNameTheirParentInTheTree) {
    // Root-level records out of step with the tree: one naming no configured node, one naming a
    // node written before it. The text must read back as the same tree.
    configuration c;
    configuration_node_value out;
    // The insert succeeds although no node is called "Nowhere"; A lands under the root.
    ASSERT_TRUE(c.insert("A", out, "Nowhere"));
    ASSERT_TRUE(c.insert("B", out, ""));
    ASSERT_TRUE(c.insert("C", out, "B"));
    ASSERT_TRUE(c.insert("D", out, ""));
    configuration_node d = out.get();
    // Setting parent_id through the slot changes the record only. D stays under the root in the
    // tree, which is the mismatch the writer has to resolve in favour of the tree.
    d.parent_id = "B";
    out.set(d);
    for (const bool compact : {false, true}) {
        std::string text;
        ASSERT_TRUE(c.write_string_json(text, compact, false));
        configuration again;
        // Were "Nowhere" written out, this read would fail, since the reader refuses a parent_id
        // it has not met earlier in the same text.
        ASSERT_TRUE(again.read_string(text)) << text;
        // The first argument is the lower node, the second the possible ancestor. D must not have
        // moved below B, while C, truly inserted there, must still be found.
        EXPECT_FALSE(again.is_ancestor("D", "B")) << text;
        EXPECT_TRUE(again.is_ancestor("C", "B")) << text;
        configuration_node_value a;
        ASSERT_TRUE(again.get_node("A", a));
        EXPECT_EQ(a.get().parent_id, "");
    }
}

TEST(ConfigurationWrite, TranslateBaseEqualToTranslateIsLeftOut) {
    configuration c;
    // With no translate_base in the text, the reader takes it from translate, so both become {1,
    // 2, 3}.
    ASSERT_TRUE(c.read_string(items(R"({"type": "node", "id": "A", "translate": [1, 2, 3]})")));
    configuration_node_value a;
    ASSERT_TRUE(c.get_node("A", a));
    EXPECT_EQ(a.get().translate_base, (std::array<double, 3>{1, 2, 3}));
    for (const bool compact : {false, true}) {
        std::string text;
        ASSERT_TRUE(c.write_string_json(text, compact, false));
        EXPECT_NE(text.find("\"translate\": [1, 2, 3]"), std::string::npos) << text;
        // Leaving the member out loses nothing, because reading the text restores it from
        // translate. This holds for the full form as well as the compact one.
        EXPECT_EQ(text.find("translate_base"), std::string::npos) << text;
    }
}

// A node renamed through its slot to an id another node carries would be written as a text
// naming that id twice, which the reader refuses: the writer refuses first, and a file saved
// before stays as it was. A rename to a free id is written under the new id.
// What a slot stores has a text in every field: a node given NaN and infinities is saved
// without a null and reads back equal.
TEST(ConfigurationFile, NonFiniteValuesNeverReachTheText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    configuration c;
    fill(c);
    configuration_node_value hips;
    ASSERT_TRUE(c.get_node("Hips", hips));
    configuration_node n = hips.get();
    // Scalars and single components of arrays are both tried, with NaN and with infinities of
    // either sign.
    n.time_step = nan;
    n.gain = inf;
    n.translate = {nan, 1, 2};
    n.set_rotate({0, -inf, 45});
    hips.set(n);
    std::string text;
    // The full form is used so that each of the changed fields would show up in the text.
    ASSERT_TRUE(c.write_string_json(text, false, false));
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    configuration again;
    ASSERT_TRUE(again.read_string(text));
    configuration_node_value read_back;
    ASSERT_TRUE(again.get_node("Hips", read_back));
    // Bad scalars fall back to the defaults, 0.01 and 0.5. In an array only the bad component
    // becomes 0: {nan, 1, 2} reads back as {0, 1, 2}, and {0, -inf, 45} as {0, 0, 45}.
    EXPECT_EQ(read_back.get().time_step, 0.01);
    EXPECT_EQ(read_back.get().gain, 0.5);
    EXPECT_EQ(read_back.get().translate, (std::array<double, 3>{0, 1, 2}));
    EXPECT_EQ(read_back.get().get_rotate(), (std::array<double, 3>{0, 0, 45}));
}

TEST(ConfigurationWrite, RepeatedIdsAreNotWritten) {
    const std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) / "h9_repeated.vNode";
    // The two variants with an extra character must be refused just like the plain repeat of
    // "Hips".
    for (const char* renamed : {"Hips", "Hips!", " Hips"}) {
        SCOPED_TRACE(renamed);
        configuration c;
        fill(c);
        log_capture log;
        ASSERT_TRUE(c.write(file, false));
        // Read before the rename, as the reference for the later comparison. The lambda closes its
        // stream on return, so the file is not held open when the next write comes.
        const std::string saved = [&] {
            std::ifstream in(file);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        configuration_node_value chest;
        ASSERT_TRUE(c.get_node("Chest", chest));
        configuration_node n = chest.get();
        n.id = renamed;
        chest.set(n);

        // A marker value: a refused write must leave the caller's string as it was, neither
        // cleared nor partly filled.
        std::string text = "kept";
        EXPECT_FALSE(c.write_string_json(text, true, false));
        EXPECT_EQ(text, "kept");
        // The refusal has to come before the target is opened for writing, or the good copy from
        // the first write would already be truncated.
        EXPECT_FALSE(c.write(file, false));
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved);
    }

    // The other side of the rule: an id no other node has is accepted, and the node keeps its
    // place under Hips.
    configuration c;
    fill(c);
    configuration_node_value chest;
    ASSERT_TRUE(c.get_node("Chest", chest));
    configuration_node n = chest.get();
    n.id = "Torso";
    chest.set(n);
    std::string text;
    ASSERT_TRUE(c.write_string_json(text, true, false));
    configuration again;
    ASSERT_TRUE(again.read_string(text));
    configuration_node_value torso;
    ASSERT_TRUE(again.get_node("Torso", torso));
    EXPECT_EQ(torso.get().parent_id, "Hips");
    std::filesystem::remove(file);
}

TEST(ConfigurationWrite, NothingToWrite) {
    const std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) / "h9_nothing.vNode";
    // A file left by an earlier run would make the exists check below fail for the wrong reason.
    std::filesystem::remove(file);
    configuration c;
    std::string text = "kept";
    // A configuration without nodes counts as nothing to write, so both formats return false
    // instead of producing an empty document.
    EXPECT_FALSE(c.write_string_json(text, false, false));
    EXPECT_FALSE(c.write_string_xml(text, false, false));
    EXPECT_EQ(text, "kept");

    log_capture log;
    EXPECT_FALSE(c.write(file, false));
    // The formatting fails first, so not even an empty file may be created.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(log.take(), (std::vector<line>{{kWarn, "failed to format configuration for file, \"" +
                                                         file.generic_string() + "\""}}));
}

TEST(ConfigurationFile, WriteReadBackAndCompare) {
    const std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) / "h9_round.vNode";
    configuration c;
    fill(c);
    log_capture log;
    ASSERT_TRUE(c.write(file, false));
    configuration again;
    ASSERT_TRUE(again.read(file));
    // Only the field vector of "geomagnetic" is stored; the gravity direction reads back as the
    // standard one.
    configuration_node_value hips;
    ASSERT_TRUE(again.get_node("Hips", hips));
    EXPECT_EQ(hips.get().geomagnetic, (std::vector<double>{1, 2, 3, 0, 1, 0}));
    // The same handle now refers to the original's slot. Its gravity part {4, 5, 6} was not saved,
    // so it is set to {0, 1, 0} before comparing; otherwise the two configurations would differ.
    ASSERT_TRUE(c.get_node("Hips", hips));
    configuration_node n = hips.get();
    n.geomagnetic = {1, 2, 3, 0, 1, 0};
    hips.set(n);
    EXPECT_TRUE(again == c);
    const std::string quoted = "\"" + file.generic_string() + "\"";
    EXPECT_EQ(log.take(), (std::vector<line>{{kInfo, "saved configuration file, " + quoted},
                                             {kInfo, "loaded configuration file, " + quoted}}));
    std::filesystem::remove(file);
}

// Names come from devices and scripts and sources may hold file names in any encoding: one
// ill-formed byte must not make the saved file unreadable. It reads back as U+FFFD.
TEST(ConfigurationFile, IllFormedUtf8ReadsBackReplaced) {
    const std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) / "h9_utf8.vNode";
    const std::string fffd = "\xef\xbf\xbd";
    // One U+FFFD stands for each ill-formed piece, not for each run: the cut-off "\xe2\x82" gives
    // one, "\xff\xfe" gives two and the encoded surrogate "\xed\xa0\x80" gives three. Well-formed
    // sequences beside them must come through unchanged.
    const struct {
        std::string name;
        std::string source;
        std::string name_read;
        std::string source_read;
    } cases[] = {
        {"arm \xe2\x82", "file:///takes/\xff\xfe", "arm " + fffd, "file:///takes/" + fffd + fffd},
        {"\xc3", "file:///t\xc3\xa9/\xed\xa0\x80", fffd, "file:///t\xc3\xa9/" + fffd + fffd + fffd},
        {"ok \xf0\x9f\x98\x80", "bus://\xc0\xaf", "ok \xf0\x9f\x98\x80", "bus://" + fffd + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name_read);
        configuration saved;
        configuration_node_value out;
        ASSERT_TRUE(saved.insert("Hips", out, ""));
        configuration_node n = out.get();
        n.name = c.name;
        n.source = c.source;
        out.set(n);
        log_capture log;
        ASSERT_TRUE(saved.write(file, false));
        configuration loaded;
        ASSERT_TRUE(loaded.read(file));
        ASSERT_TRUE(loaded.get_node("Hips", out));
        EXPECT_EQ(out.get().name, c.name_read);
        EXPECT_EQ(out.get().source, c.source_read);
    }
    std::filesystem::remove(file);
}

TEST(ConfigurationFile, FailuresAreLogged) {
    const std::filesystem::path dir = ::testing::TempDir();
    // The directory itself does not exist, so opening the file fails for writing as well as for
    // reading.
    const std::filesystem::path missing = dir / "h9_missing" / "none.vNode";
    const std::filesystem::path garbage = dir / "h9_garbage.vNode";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(garbage) << "{ not json";
    configuration c;
    fill(c);
    log_capture log;
    EXPECT_FALSE(c.write(missing, false));
    EXPECT_FALSE(c.read(missing));
    EXPECT_FALSE(c.read(garbage));
    const std::string m = "\"" + missing.generic_string() + "\"";
    const std::string g = "\"" + garbage.generic_string() + "\"";
    // Reading tells two failures apart: a file that cannot be read and one whose content cannot be
    // parsed. Only the write message carries the system's reason.
    EXPECT_EQ(log.take(), (std::vector<line>{{kWarn, "failed to write configuration file, " + m +
                                                         ", No such file or directory"},
                                             {kWarn, "failed to read configuration file, " + m},
                                             {kWarn, "failed to parse configuration file, " + g}}));
    std::filesystem::remove(garbage);
}

// One refused text with the exact log lines it must cause; an empty list means it is refused
// silently.
struct bad_text {
    const char* what;
    std::string text;
    std::vector<line> messages;
};

// Every map entry has a place in the tree, and the nodes held before the read are where they
// were, unchanged.
void expect_intact(const configuration& c, const configuration_node& old_node) {
    // The walk starts at vertex 0, the root, which is not part of the map. Equal counts together
    // with each map id being found by the walk mean that tree and map hold the same nodes.
    QTX::veltra::detail::ancestor_id_visitor walk;
    const auto tree = c.get_dag();
    QTX::utility::traverse_node_tree(0, tree, walk);
    const auto list = c.get_list();
    EXPECT_EQ(walk.visit_order.size(), list.size());
    for (const auto& [id, slot] : list) {
        EXPECT_EQ(walk.ancestors.count(id), 1u) << id;
    }
    // Must stop here on an empty walk, because front() on an empty vector is undefined.
    ASSERT_FALSE(walk.visit_order.empty());
    EXPECT_EQ(walk.visit_order.front(), "Old");
    EXPECT_EQ(list.at("Old").get(), old_node);
}

TEST(ConfigurationRead, MalformedTextsAreRefusedWithTheirMessages) {
    // Texts that fail as a whole log nothing, while bad items are named by their id. A parent_id
    // must name an item earlier in the same text: "Old" is in the configuration and is still
    // refused. A nested item may not name a parent other than the item that holds it.
    const std::vector<bad_text> cases = {
        {"syntax", "{\"type\": \"node\", ", {}},
        {"empty object", "{}", {}},
        {"bare value", "42", {}},
        {"xml magic after a blank", " <?xml version=\"1.0\"?><node/>", {}},
        {"xml magic after a byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?><node/>", {}},
        {"root type", R"({"type": "nodes", "items": []})", {{kError, "missing \"node\" object"}}},
        {"root without type", R"({"id": "x", "items": []})", {{kError, "missing \"node\" object"}}},
        {"no items", R"({"type": "node"})", {}},
        {"empty items",
         items(""),
         {{kWarn, "parsed configuration but no new \"node\" object found"}}},
        {"items a text",
         R"({"type": "node", "items": "x"})",
         {{kWarn, "parsed configuration but no new \"node\" object found"}}},
        {"items an object", R"({"type": "node", "items": {"a": {"type": "node", "id": "A"}}})", {}},
        {"item type", items(R"({"id": "A"})"), {{kError, "invalid Node in items list"}}},
        {"item id",
         items(R"({"type": "node", "id": "9x"})"),
         {{kError, "invalid Node id in configuration, \"9x\""}}},
        {"duplicate in text",
         items(R"({"type": "node", "id": "A"}, {"type": "node", "id": "A"})"),
         {{kError, "failed to add duplicate Node id to configuration, \"A\""}}},
        {"duplicate of a held node",
         items(R"({"type": "node", "id": "Old"})"),
         {{kError, "failed to add duplicate Node id to configuration, \"Old\""}}},
        {"parent later in list",
         items(R"({"type": "node", "id": "B", "parent_id": "A"}, {"type": "node", "id": "A"})"),
         {{kError, "invalid Node parent_id in configuration, \"A\""}}},
        {"parent held before the read",
         items(R"({"type": "node", "id": "B", "parent_id": "Old"})"),
         {{kError, "invalid Node parent_id in configuration, \"Old\""}}},
        {"nested item naming another parent",
         items(R"({"type": "node", "id": "A"}, {"type": "node", "id": "C", "items": [
             {"type": "node", "id": "D", "parent_id": "A"}]})"),
         {{kError, "invalid Node parent_id in configuration, \"A\""}}},
        {"parent the default node",
         items(R"({"type": "node", "id": "B", "parent_id": "default"})"),
         {{kError, "invalid Node parent_id in configuration, \"default\""}}},
    };
    for (const bad_text& bad : cases) {
        configuration c;
        configuration_node_value old_slot;
        ASSERT_TRUE(c.insert("Old", old_slot, ""));
        const configuration_node old_node = old_slot.get();
        const configuration_node old_default = c.get_default_node();
        log_capture log;
        EXPECT_FALSE(c.read_string(bad.text)) << bad.what;
        EXPECT_EQ(log.take(), bad.messages) << bad.what;
        // The default must not change, even where the top object itself was valid and only an item
        // failed.
        EXPECT_EQ(c.get_default_node(), old_default) << bad.what;
        configuration_node_value b;
        // Several cases offer a B with a bad parent; it must not stay behind in the map.
        EXPECT_FALSE(c.get_node("B", b)) << bad.what;
        // Items accepted before the failure may remain, as A does in the duplicate case, so this
        // checks that map and tree agree rather than that nothing was added.
        expect_intact(c, old_node);
    }
}

const line kNestedTooDeep = {kError, "configuration tree too deep, nested beyond 1000 levels"};

TEST(ConfigurationRead, DeepNestingIsRefusedWithoutCrashing) {
    configuration c;
    log_capture log;
    // The brackets are never closed, so the depth check has to fire while parsing, before the end
    // of the text shows a syntax error.
    EXPECT_FALSE(c.read_string(std::string(200000, '[')));
    // This text is well formed and the depth sits in the unknown member "x", so ignored members
    // count towards the limit too.
    const std::string deep_items =
        R"({"type": "node", "items": [{"type": "node", "id": "A", "x": )" +
        std::string(100000, '[') + std::string(100000, ']') + "}]}";
    EXPECT_FALSE(c.read_string(deep_items));
    // XML gets the same bound and message; the missing end tags are never reached.
    std::string deep_xml = "<?xml version=\"1.0\"?><node id=\"base\">";
    for (int i = 0; i < 100000; ++i) {
        deep_xml += "<node id=\"n" + std::to_string(i) + "\">";
    }
    EXPECT_FALSE(c.read_string(deep_xml));
    EXPECT_TRUE(c.get_list().empty());
    EXPECT_EQ(log.take(), (std::vector<line>{kNestedTooDeep, kNestedTooDeep, kNestedTooDeep}));
}

TEST(ConfigurationRead, NestedItemsAreChildrenOfTheirItem) {
    configuration nested;
    // C repeats the id of the item that holds it as parent_id, which is allowed. B and D name no
    // parent and take it from their place.
    ASSERT_TRUE(nested.read_string(items(R"({"type": "node", "id": "A", "items": [
        {"type": "node", "id": "B"},
        {"type": "node", "id": "C", "parent_id": "A", "items": [{"type": "node", "id": "D"}]}]},
        {"type": "node", "id": "E"})")));
    configuration flat;
    ASSERT_TRUE(flat.read_string(items(R"({"type": "node", "id": "A"},
        {"type": "node", "id": "B", "parent_id": "A"}, {"type": "node", "id": "C", "parent_id": "A"},
        {"type": "node", "id": "D", "parent_id": "C"}, {"type": "node", "id": "E"})")));
    EXPECT_TRUE(nested == flat);
}

// Items whose parent_id chain nests them below one another, as a flat list.
std::string chain_of(std::size_t count) {
    // For a count of 3 this gives n0, n1 under n0 and n2 under n1, a tree of 4 levels with the
    // root.
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        list += i == 0 ? "" : ", ";
        list += R"({"type": "node", "id": "n)" + std::to_string(i) + "\"";
        if (i > 0) {
            list += R"(, "parent_id": "n)" + std::to_string(i - 1) + "\"";
        }
        list += "}";
    }
    return items(list);
}

// A tree `levels` deep, the root counted, as nested items: N1 among the top object's items and
// each N<i> among the items of the one before. Every item has a list, which nests once more.
std::string nested_items(std::size_t levels) {
    std::string text = R"({"type": "node", "items": [)";
    for (std::size_t i = 1; i < levels; ++i) {
        text += R"({"type": "node", "id": "N)" + std::to_string(i) + R"(", "translate": [0, )" +
                std::to_string(i) + R"(, 0], "items": [)";
    }
    // One closing more than there are items, for the top object. With 3 levels the items are N1
    // and N2, and three "]}" end the text.
    for (std::size_t i = 0; i < levels; ++i) {
        text += "]}";
    }
    return text;
}

// Each level of nested items is two levels of JSON; the reader takes as many as the tree's bound
// needs, and refuses a deeper text with a line that says why.
TEST(ConfigurationRead, NestedItemsLoadAsDeepAsTheTreeMayBe) {
    using QTX::veltra::max_tree_depth;
    struct nested_case {
        std::size_t levels;
        std::vector<line> messages;
    };
    // Two separate limits are met. One level too many still parses, and the tree check names the
    // item, N1000. Twice the bound is about 4000 levels of JSON, which the parser gives up on
    // before it gets to the tree.
    const std::vector<nested_case> cases = {
        {max_tree_depth, {}},
        {max_tree_depth + 1, {{kError, "configuration tree too deep, \"N1000\""}}},
        {2 * max_tree_depth, {kNestedTooDeep}},
    };
    for (const nested_case& c : cases) {
        configuration read;
        log_capture log;
        const bool loaded = read.read_string(nested_items(c.levels));
        EXPECT_EQ(log.take(), c.messages) << c.levels;
        if (!c.messages.empty()) {
            EXPECT_FALSE(loaded) << c.levels;
            continue;
        }
        ASSERT_TRUE(loaded) << c.levels;
        const std::string deepest = "N" + std::to_string(c.levels - 1);
        EXPECT_TRUE(read.is_ancestor(deepest, "N1"));
        std::string text;
        // The writer puts out a flat list with parent_id, so the second read takes the other route
        // to the same tree.
        ASSERT_TRUE(read.write_string_json(text, false, false));
        configuration again;
        ASSERT_TRUE(again.read_string(text));
        EXPECT_TRUE(again == read);
    }
}

// The tree a JSON text builds may be as deep as the legacy XML form can nest (1000 levels, the
// root counted) and no deeper, however flat the text itself is.
TEST(ConfigurationRead, TreeDepthIsBoundedLikeTheXmlForm) {
    configuration deepest;
    log_capture log;
    // 999 items and the root make exactly 1000 levels.
    ASSERT_TRUE(deepest.read_string(chain_of(999)));
    EXPECT_TRUE(log.take().empty());
    // Written and read back whole: the writer keeps the chain, and the copy compares equal.
    std::string text;
    ASSERT_TRUE(deepest.write_string_json(text, true, false));
    configuration again;
    ASSERT_TRUE(again.read_string(text));
    EXPECT_TRUE(again == deepest);
    EXPECT_TRUE(deepest.is_ancestor("n998", "n0"));

    configuration too_deep;
    // One item more puts n999 on level 1001, and it is the one named in the message.
    EXPECT_FALSE(too_deep.read_string(chain_of(1000)));
    EXPECT_EQ(log.take(), (std::vector<line>{{kError, "configuration tree too deep, \"n999\""}}));

    std::string xml = "<?xml version=\"1.0\"?><node id=\"base\">";
    for (int i = 0; i < 999; ++i) {
        xml += "<node id=\"x" + std::to_string(i) + "\">";
    }
    // 1000 end tags: 999 for x0 to x998 and one for the base node, which is the root.
    for (int i = 0; i < 1000; ++i) {
        xml += "</node>";
    }
    configuration from_xml;
    EXPECT_TRUE(from_xml.read_string(xml));
    EXPECT_TRUE(from_xml.is_ancestor("x998", "x0"));
}

TEST(ConfigurationFile, OversizedFileIsNotRead) {
    const std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) / "h9_oversized.vNode";
    // Blanks after a JSON value are legal, so the size alone, just over 16 MiB, causes the
    // refusal. The message is accordingly about reading, not parsing.
    std::ofstream(file) << R"({"type": "node", "items": [{"type": "node", "id": "A"}]})"
                        << std::string((16u << 20) + 1, ' ');
    configuration c;
    log_capture log;
    EXPECT_FALSE(c.read(file));
    EXPECT_EQ(log.take(), (std::vector<line>{{kWarn, "failed to read configuration file, \"" +
                                                         file.generic_string() + "\""}}));
    std::filesystem::remove(file);
}

TEST(ConfigurationRead, EarlierItemsStayAndUnknownMembersAreIgnored) {
    configuration c;
    log_capture log;
    // Items are added as they are read and are not rolled back: C fails on its unknown parent, and
    // the call returns false with A and B already in place.
    EXPECT_FALSE(c.read_string(items(R"({"type": "node", "id": "A", "colour": "red"},
                                         {"type": "node", "id": "B", "parent_id": "A"},
                                         {"type": "node", "id": "C", "parent_id": "X"})")));
    EXPECT_EQ(c.get_list().size(), 2u);
    EXPECT_TRUE(c.is_ancestor("B", "A"));
    // The single line is the one for C; the unknown "colour" is skipped without a message.
    EXPECT_EQ(log.take().size(), 1u);
}

TEST(ConfigurationRead, EmptyItemsStillInstallTheDefaultOfAnEmptyConfiguration) {
    configuration c;
    log_capture log;
    // A false result does not mean that nothing changed: no item was found, yet the top object
    // became the default, as the configuration was still empty.
    EXPECT_FALSE(c.read_string(R"({"type": "node", "id": "base", "gain": 0.25, "items": []})"));
    EXPECT_EQ(c.get_default_node().id, "base");
    EXPECT_EQ(c.get_default_node().gain, 0.25);
    EXPECT_EQ(boost::num_vertices(c.get_dag()), 1u);
}

TEST(ConfigurationRead, ItemMayCarryTheDefaultId) {
    configuration c;
    // The default node is not listed among the items, so an item with its id is no duplicate. The
    // two stay separate, with gains of 0.25 and 0.5.
    ASSERT_TRUE(c.read_string(items(R"({"type": "node", "id": "default", "gain": 0.25})")));
    configuration_node_value item;
    ASSERT_TRUE(c.get_node("default", item));
    EXPECT_EQ(item.get().gain, 0.25);
    EXPECT_EQ(c.get_default_node().gain, 0.5);
    // The root and the one item.
    EXPECT_EQ(boost::num_vertices(c.get_dag()), 2u);
}

TEST(ConfigurationRead, ReadIntoHeldConfigurationAddsItemsOnly) {
    configuration c;
    fill(c);
    const configuration_node old_default = c.get_default_node();
    ASSERT_TRUE(c.read_string(
        R"({"type": "node", "id": "other", "gain": 0.1, "items": [{"type": "node", "id": "X"}]})"));
    // Fill has already added nodes, so the top object "other" does not replace the default here.
    EXPECT_EQ(c.get_default_node(), old_default);
    configuration_node_value x;
    ASSERT_TRUE(c.get_node("X", x));
    // The text's own top object is the prototype of its items.
    EXPECT_EQ(x.get().gain, 0.1);
}

} // namespace
