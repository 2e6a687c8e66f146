/*
 * Reads configurations from XML texts and files and checks what comes of them: the tree, the
 * default node, the return value and the logged messages. The top element supplies the default
 * node as long as no nodes are held, and nested node elements become tree nodes that take missing
 * values from it. A rejected element makes the read return false but does not stop it, so nodes
 * added along the way stay. A log_capture has to exist before the read whose messages are to be
 * checked, and take() hands them over.
 */
#include "configuration/configuration.hpp"
#include "configuration/configuration_log_capture.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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

const line kNothingNew{kWarn, "parsed configuration but no new \"node\" object found"};

// read_string() recognises XML by this declaration; without it the same body is refused, as
// TextWithoutDeclarationReadsDirectly shows.
std::string xml(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n" + body;
}

// "id<parent_id (parent)" for every node in walk order; the tree parent must match parent_id.
std::vector<std::string> xml_shape(const configuration& c) {
    QTX::veltra::detail::ancestor_id_visitor walk;
    const auto tree = c.get_dag();
    QTX::utility::traverse_node_tree(0, tree, walk);
    std::vector<std::string> out;
    for (const std::string& id : walk.visit_order) {
        configuration_node_value slot;
        EXPECT_TRUE(c.get_node(id, slot));
        const configuration_node n = slot.get();
        const auto& up = walk.ancestors.at(id);
        const std::string tree_parent = up.empty() ? "" : up.back();
        // A node right under the root has no tree parent to compare with, so its record is not
        // checked here.
        EXPECT_TRUE(up.empty() || n.parent_id == tree_parent) << id;
        // The part in brackets is the separate field parent, not parent_id, and is left out when
        // empty.
        out.push_back(id + "<" + tree_parent + (n.parent.empty() ? "" : " (" + n.parent + ")"));
    }
    return out;
}

TEST(ConfigurationXml, NestingBuildsTheTree) {
    configuration c;
    log_capture log;
    // Hidden lies in an element of another name and AlsoHidden in a node without attributes. Both
    // wrappers are passed over together with their contents, and neither causes a message or a
    // failure.
    ASSERT_TRUE(c.read_string(xml(R"(<node id="base" gain="0.25">
  <!-- a comment -->
  <node id="A" translate="1 2 3"><node id="B"><node id="C"/></node></node>
  <other><node id="Hidden"/></other>
  <node><node id="AlsoHidden"/></node>
  <node id="D" translate_base="1,2,3" translate="4 5 6"/>
</node>)")));
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(xml_shape(c), (std::vector<std::string>{"A<", "B<A", "C<B", "D<"}));
    EXPECT_EQ(c.get_default_node().id, "base");
    EXPECT_TRUE(c.get_default_node().active);
    configuration_node_value d;
    ASSERT_TRUE(c.get_node("D", d));
    // D states no gain and so gets the 0.25 of the top element.
    EXPECT_EQ(d.get().gain, 0.25);
    // The values given as translate end up in translate_base, in place of those given under that
    // name.
    EXPECT_EQ(d.get().translate_base, (std::array<double, 3>{4, 5, 6}));
}

TEST(ConfigurationXml, BusNodeBecomesParentOfItsContents) {
    configuration c;
    ASSERT_TRUE(c.read_string(xml(R"(<node id="base">
  <node id="Bus" bus="true">
    <node id="S1"><node id="S2"/></node>
    <node id="S3" parent="Own"/>
    <node id="S4" parent="S4"/>
  </node>
  <node id="After"/>
</node>)")));
    // The bus name is handed down through every level, so S2 gets it as well as S1. S3 keeps the
    // parent it states, S4 names itself and ends up with none, and After is outside the bus and
    // gets nothing.
    EXPECT_EQ(xml_shape(c), (std::vector<std::string>{"Bus<", "S1<Bus (Bus)", "S2<S1 (Bus)",
                                                      "S3<Bus (Own)", "S4<Bus", "After<"}));
}

TEST(ConfigurationXml, RejectedElementsLogAndPlaceTheirContentsUnderTheEnclosingNode) {
    configuration c;
    log_capture log;
    EXPECT_FALSE(c.read_string(xml(R"(<node id="base">
  <node id="A">
    <node id="9x"><node id="Kept"/></node>
    <node id="A"><node id="Also"/></node>
  </node>
</node>)")));
    // The messages come in document order, and the second element is refused because it repeats
    // the id of the node it lies in.
    EXPECT_EQ(
        log.take(),
        (std::vector<line>{{kError, "invalid Node id in configuration, \"9x\""},
                           {kError, "failed to add duplicate Node id to configuration, \"A\""}}));
    // The read returned false, yet the children of both refused elements were added, hung under A
    // as the nearest accepted node.
    EXPECT_EQ(xml_shape(c), (std::vector<std::string>{"A<", "Kept<A", "Also<A"}));
}

TEST(ConfigurationXml, DocumentsThatAddNothing) {
    struct row {
        const char* what;
        std::string text;
        std::vector<line> messages;
        // True where the top element's attributes were taken over. The root then exists without
        // children, so one vertex is expected instead of none.
        bool default_replaced;
    };
    const std::vector<row> rows = {
        {"top without attributes", xml("<node><node id=\"A\"/></node>"), {kNothingNew}, false},
        {"only the top element", xml("<node id=\"base\" gain=\"0.75\"/>"), {kNothingNew}, true},
        {"other top element", xml("<nodes id=\"base\"><node id=\"A\"/></nodes>"), {}, false},
        {"syntax error", xml("<node id=\"base\">"), {}, false},
        {"no element", xml(""), {}, false},
    };
    for (const row& r : rows) {
        configuration c;
        log_capture log;
        EXPECT_FALSE(c.read_string(r.text)) << r.what;
        EXPECT_EQ(log.take(), r.messages) << r.what;
        EXPECT_TRUE(c.get_list().empty()) << r.what;
        EXPECT_EQ(c.get_default_node().id, r.default_replaced ? "base" : "default") << r.what;
        EXPECT_EQ(boost::num_vertices(c.get_dag()), r.default_replaced ? 1u : 0u) << r.what;
        // A tree of the root alone has nothing to write.
        std::string text = "kept";
        EXPECT_FALSE(c.write_string_json(text, false, false)) << r.what;
        // A refused write leaves the caller's text as it was.
        EXPECT_EQ(text, "kept") << r.what;
    }
}

TEST(ConfigurationXml, ReadIntoHeldConfigurationAddsNestedNodesOnly) {
    configuration c;
    configuration_node_value old;
    ASSERT_TRUE(c.insert("Old", old, ""));
    ASSERT_TRUE(c.read_string(xml(R"(<node id="other" gain="0.1"><node id="N"/></node>)")));
    // The top element is not taken over because a node is already held; only its child N is added,
    // behind Old.
    EXPECT_EQ(c.get_default_node().id, "default");
    EXPECT_EQ(xml_shape(c), (std::vector<std::string>{"Old<", "N<"}));
}

TEST(ConfigurationXml, FailedReadLeavesHeldNodesAsTheyWere) {
    configuration c;
    configuration_node_value old, child;
    ASSERT_TRUE(c.insert("Old", old, ""));
    ASSERT_TRUE(c.insert("Child", child, "Old"));
    // These are copies of the nodes, not slots. A slot would follow any change and then compare
    // equal to itself.
    const configuration_node old_node = old.get();
    const configuration_node child_node = child.get();
    const configuration_node old_default = c.get_default_node();
    log_capture log;
    // N is added before the duplicates fail the read; what was there stays untouched.
    EXPECT_FALSE(c.read_string(xml(R"(<node id="other" gain="0.1">
  <node id="N"><node id="Old" gain="0.9"/></node>
  <node id="Child"/>
</node>)")));
    EXPECT_EQ(log.take().size(), 2u);
    EXPECT_EQ(c.get_default_node(), old_default);
    EXPECT_EQ(old.get(), old_node);
    EXPECT_EQ(child.get(), child_node);
    // A failed read is not rolled back: N stays, and its refused child Old is still at its former
    // place.
    EXPECT_EQ(xml_shape(c), (std::vector<std::string>{"Old<", "Child<Old", "N<"}));
}

// A legacy file in another encoding would otherwise be saved with U+FFFD in place of its bytes,
// and the node's source would no longer name its take.
TEST(ConfigurationXml, TextsThatAreNotUtf8AreRefusedWhole) {
    configuration c;
    // The byte E4 opens a three-byte sequence in UTF-8, but the letter k follows, so the text is
    // invalid. B is well formed and still missing afterwards, which shows that nothing is taken
    // from such a text.
    EXPECT_FALSE(
        c.read_string(xml("<node id=\"base\"><node id=\"A\" source=\"file://t\xE4ke.vTake\"/>"
                          "<node id=\"B\"/></node>")));
    configuration_node_value slot;
    EXPECT_FALSE(c.get_node("A", slot));
    EXPECT_FALSE(c.get_node("B", slot));

    // The same name in valid UTF-8, read by the same object: the earlier refusal does not stand in
    // the way.
    ASSERT_TRUE(
        c.read_string(xml("<node id=\"base\"><node id=\"A\" source=\"file://t\xC3\xA4ke.vTake\"/>"
                          "</node>")));
    std::string written;
    ASSERT_TRUE(c.write_string(written, false, true));
    configuration again;
    ASSERT_TRUE(again.read_string(written));
    // Comparing whole configurations covers the source text too, so the two-byte letter must
    // survive both writing and reading.
    EXPECT_TRUE(again == c);
}

TEST(ConfigurationXml, TopElementIsStoredIntoTheDefaultSlot) {
    configuration c;
    // Every holder of the default slot sees the node the text brings.
    configuration_node_value seed;
    // Seed is only there to bring the root into being, so that its slot can be taken. Erasing it
    // empties the tree again, which lets the next read replace the default node.
    ASSERT_TRUE(c.insert("Seed", seed, ""));
    const auto tree = c.get_dag();
    const configuration_node_value former = boost::get(boost::vertex_name, tree, 0);
    ASSERT_TRUE(c.erase("Seed"));
    ASSERT_TRUE(c.read_string(xml(R"(<node id="base"><node id="A"/></node>)")));
    EXPECT_EQ(c.get_default_node().id, "base");
    EXPECT_EQ(former.get().id, "base");
}

TEST(ConfigurationXml, TextWithoutDeclarationReadsDirectly) {
    configuration c;
    ASSERT_TRUE(c.read_string_xml(R"(<node id="base"><node id="A"/></node>)"));
    EXPECT_EQ(xml_shape(c), (std::vector<std::string>{"A<"}));
    // Through the choosing reader it is no XML text.
    configuration json;
    EXPECT_FALSE(json.read_string(R"(<node id="base"><node id="A"/></node>)"));
}

TEST(ConfigurationXml, FileMessages) {
    const std::filesystem::path dir = ::testing::TempDir();
    const std::filesystem::path good = dir / "h9_good.xml";
    const std::filesystem::path bad = dir / "h9_bad.xml";
    {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before they are read. The second text never closes A.
        std::ofstream(good) << xml("<node id=\"base\"><node id=\"A\"/></node>");
        std::ofstream(bad) << xml("<node id=\"base\"><node id=\"A\"></node>");
    }
    configuration c;
    log_capture log;
    EXPECT_TRUE(c.read(good));
    EXPECT_FALSE(c.read(bad));
    EXPECT_EQ(
        log.take(),
        (std::vector<line>{
            {kInfo, "loaded configuration file, \"" + good.generic_string() + "\""},
            {kWarn, "failed to parse configuration file, \"" + bad.generic_string() + "\""}}));
    std::filesystem::remove(good);
    std::filesystem::remove(bad);
}

} // namespace
