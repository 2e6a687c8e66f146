/*
 * Exercises parsing of XML or JSON text into a property tree, and reading lists of doubles from
 * text or tree nodes. buffer_parse_ptree reports success by its return value and the detected
 * format through is_xml. Malformed, wrongly encoded or too deeply nested input must give false
 * rather than an exception. On failure the targets differ: the tree and the output of
 * ptree_to_list keep their contents, while string_to_list leaves the numbers it had read.
 */
#include "foundation/ptree_parse.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using QTX::veltra::buffer_parse_ptree;
using QTX::veltra::ptree_to_list;
using QTX::veltra::string_to_list;
namespace pt = boost::property_tree;

TEST(PtreeParse, ChoosesXmlByItsMagicBytes) {
    struct parse_case {
        std::string text;
        bool result;
        bool is_xml;
    };
    // Detection needs the exact bytes at offset zero: a leading space or upper-case XML sends the
    // text to the JSON side, where it fails. An empty object, an empty array and a bare 3 are
    // valid JSON but are refused as whole documents.
    const parse_case cases[] = {
        {"<?xml version=\"1.0\"?><a/>", true, true},
        {" <?xml version=\"1.0\"?><a/>", false, false},
        {"<?XML version=\"1.0\"?><a/>", false, false},
        {"{}", false, false},
        {"[]", false, false},
        {"3", false, false},
        {R"({"a": 1})", true, false},
        {R"({"a": )", false, false},
        {"<?xml version=\"1.0\"?><a>", false, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        pt::ptree tree;
        // Starts as the opposite of the expected value, so the check passes only if the call sets
        // the flag, on failure too.
        bool is_xml = !c.is_xml;
        EXPECT_EQ(buffer_parse_ptree(c.text, tree, is_xml), c.result) << c.text;
        EXPECT_EQ(is_xml, c.is_xml) << c.text;
    }
}

// Either form is read as UTF-8: bytes that are not (a legacy file in another encoding, a
// reference to a surrogate) refuse the document rather than come back altered at the next save.
TEST(PtreeParse, RefusesTextsThatAreNotUtf8) {
    const std::string xml = "<?xml version=\"1.0\"?>";
    // In turn: a lone lead byte, a byte that UTF-8 never uses, an overlong encoding of NUL, a
    // surrogate reference, and the lone byte again in JSON. The literal is split after \x80
    // because the hex escape would otherwise swallow the letters "de".
    const std::string refused[] = {
        xml + "<node source=\"file://t\xE4.vTake\"/>",
        xml + "<node>\xFF</node>",
        xml + "<n\xC0\x80"
              "de/>",
        xml + "<node id=\"&#xD800;\"/>",
        R"({"source": "file://t)"
        "\xE4"
        R"(.vTake"})",
    };
    for (const auto& text : refused) {
        pt::ptree tree;
        // A marker that would vanish if a refused document replaced or cleared the tree.
        tree.put("kept", 1);
        bool is_xml = false;
        EXPECT_FALSE(buffer_parse_ptree(text, tree, is_xml)) << text;
        EXPECT_EQ(tree.get<int>("kept"), 1) << text;
    }
    pt::ptree tree;
    bool is_xml = false;
    // The same letter as in the first refused text, now in its two-byte form, must come back byte
    // for byte.
    ASSERT_TRUE(
        buffer_parse_ptree(xml + "<node source=\"file://t\xC3\xA4.vTake\"/>", tree, is_xml));
    EXPECT_EQ(tree.get<std::string>("node.<xmlattr>.source"), "file://t\xC3\xA4.vTake");
}

TEST(PtreeParse, KeepsPreviousTreeOnSyntaxError) {
    pt::ptree tree;
    bool is_xml = false;
    ASSERT_TRUE(buffer_parse_ptree(R"({"a": {"b": "x"}})", tree, is_xml));
    EXPECT_EQ(tree.get<std::string>("a.b"), "x");
    EXPECT_FALSE(buffer_parse_ptree(R"({"a": [1,})", tree, is_xml));
    EXPECT_EQ(tree.get<std::string>("a.b"), "x");

    ASSERT_TRUE(
        buffer_parse_ptree("<?xml version=\"1.0\"?><a><!-- c --><b> t </b></a>", tree, is_xml));
    EXPECT_TRUE(is_xml);
    // Spaces around element text are kept, while comments leave no node behind.
    EXPECT_EQ(tree.get<std::string>("a.b"), " t ");
    EXPECT_EQ(tree.get_child("a").count("<xmlcomment>"), 0u);
}

TEST(PtreeParse, DeepNestingIsRefusedNotACrash) {
    // Deep enough that a parser recursing once per level could exhaust the stack, so the depth has
    // to be limited.
    const std::size_t deep = 100000;
    pt::ptree tree;
    bool is_xml = false;
    EXPECT_FALSE(buffer_parse_ptree(std::string(deep, '[') + std::string(deep, ']'), tree, is_xml));
    std::string xml = "<?xml version=\"1.0\"?>";
    for (std::size_t i = 0; i < deep; ++i) {
        xml += "<a>";
    }
    // None of these elements is closed; the text is still recognised as XML although it is
    // refused.
    EXPECT_FALSE(buffer_parse_ptree(xml, tree, is_xml));
    EXPECT_TRUE(is_xml);

    // The deepest accepted document and one level more.
    const auto json_nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    const auto xml_nested = [](std::size_t levels) {
        std::string text = "<?xml version=\"1.0\"?>";
        for (std::size_t i = 0; i < levels; ++i) {
            text += "<a>";
        }
        for (std::size_t i = 0; i < levels; ++i) {
            text += "</a>";
        }
        return text;
    };
    // The constant is the last accepted depth, shared by both formats: brackets count for JSON and
    // elements for XML, without the declaration.
    const std::size_t limit = QTX::veltra::max_ptree_nesting;
    EXPECT_TRUE(buffer_parse_ptree(json_nested(limit), tree, is_xml));
    EXPECT_FALSE(buffer_parse_ptree(json_nested(limit + 1), tree, is_xml));
    EXPECT_TRUE(buffer_parse_ptree(xml_nested(limit), tree, is_xml));
    EXPECT_FALSE(buffer_parse_ptree(xml_nested(limit + 1), tree, is_xml));

    // Many flat siblings, brackets inside strings and self-closed elements are not nesting.
    std::string flat = "<?xml version=\"1.0\"?><r>";
    for (std::size_t i = 0; i < 5000; ++i) {
        // Each round hides a tag ending in an attribute and opening tags in a comment and a CDATA
        // section. A depth scan that took these for markup would miscount.
        flat += "<a x=\"/>\"/><!-- <b> --><![CDATA[<c>]]>";
    }
    flat += "</r>";
    EXPECT_TRUE(buffer_parse_ptree(flat, tree, is_xml));
    const std::string brackets = R"({"a": ")" + std::string(5000, '[') + R"("})";
    EXPECT_TRUE(buffer_parse_ptree(brackets, tree, is_xml));
}

TEST(StringToList, ReadsExactlyCountNumbers) {
    struct list_case {
        std::string text;
        std::uint64_t count;
        bool result;
        std::vector<double> values;
    };
    // Only whitespace separates numbers, so a comma ends the reading, yet "1-2" splits at the
    // sign. Extra numbers, leftover text and a count of zero all fail. In "1 2e" the 2 is still
    // stored before the stray e causes the failure.
    const list_case cases[] = {
        {" 1 2.5 -3e1 ", 3, true, {1, 2.5, -30}},
        {" 1 2.5 -3e1 ", 2, false, {1, 2.5, -30}},
        {"1, 2", 2, false, {1}},
        {"1,2,3", 3, false, {1}},
        {"1 2 x", 2, false, {1, 2}},
        {"1-2", 2, true, {1, -2}},
        {"\t0\n0 1\r", 3, true, {0, 0, 1}},
        {"", 1, false, {}},
        {"1", 0, false, {}},
        {"x", 1, false, {}},
        {"1 2e", 2, false, {1, 2}},
    };
    for (const auto& c : cases) {
        // The 99 must be gone in every case, showing that old contents are discarded even when
        // nothing can be read.
        std::vector<double> out = {99};
        EXPECT_EQ(string_to_list(c.text, out, c.count), c.result) << c.text;
        EXPECT_EQ(out, c.values) << c.text;
    }
    std::vector<double> out;
    EXPECT_TRUE(string_to_list("nan inf", out, 2));
    // NaN never compares equal, so these values cannot go in the table above.
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(std::isinf(out[1]));
}

TEST(PtreeToList, ArraysAndTexts) {
    pt::ptree doc;
    bool is_xml = false;
    ASSERT_TRUE(buffer_parse_ptree(
        R"({"list": [1, 2.5, -3], "text": "0 0 1", "object": {"a": 1, "b": 2, "c": 3},)"
        R"( "bad": [1, "x", 3]})",
        doc, is_xml));

    std::vector<double> out;
    EXPECT_TRUE(ptree_to_list(doc.get_child("list"), out, 3));
    EXPECT_EQ(out, (std::vector<double>{1, 2.5, -3}));

    // A count mismatch must leave this 7 in place.
    out = {7};
    EXPECT_FALSE(ptree_to_list(doc.get_child("list"), out, 4));
    EXPECT_EQ(out, std::vector<double>{7});

    out.clear();
    EXPECT_TRUE(ptree_to_list(doc.get_child("text"), out, 3));
    EXPECT_EQ(out, (std::vector<double>{0, 0, 1}));

    out.clear();
    // Three numeric children match the count, but they have names, so an object is not accepted as
    // an array.
    EXPECT_FALSE(ptree_to_list(doc.get_child("object"), out, 3));
    EXPECT_TRUE(out.empty());

    // A child that is not a number is a failure, not an exception.
    out.clear();
    EXPECT_FALSE(ptree_to_list(doc.get_child("bad"), out, 3));
    // The leading 1 converts before "x" fails, so empty output means no partial list is handed
    // over.
    EXPECT_TRUE(out.empty());
}

} // namespace
