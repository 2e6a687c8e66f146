// One depth bound holds for a configuration tree however it is built: nested items and parent ids
// (read), parent fields (read and written through a handle), insert and parent (commands). What
// the commands build, the writer writes and the reader reads back.
#include "configuration/configuration.hpp"
#include "configuration/configuration_log_capture.hpp"
#include "configuration/parent_chain.hpp"
#include "configuration/tree_depth.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using config_test::kError;
using config_test::log_capture;
using QTX::veltra::configuration;
using QTX::veltra::configuration_node_value;
using QTX::veltra::max_tree_depth;
using QTX::veltra::parent_chain_tops;
using QTX::veltra::parent_links;
using QTX::veltra::too_deep_parent_chain;
using line = log_capture::line;

std::string id_of(const char* stem, std::size_t i) {
    return stem + std::to_string(i);
}

// Items P0..P<count-1>, each naming the one before it in its parent field.
std::string parent_field_chain(std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        list += i == 0 ? "" : ", ";
        list += R"({"type": "node", "id": ")" + id_of("P", i) + R"(", "source": "serial://0/)" +
                std::to_string(i) + "\"";
        if (i > 0) {
            list += R"(, "parent": ")" + id_of("P", i - 1) + "\"";
        }
        list += "}";
    }
    return R"({"type": "node", "items": [)" + list + "]}";
}

// Depth counts the root as 1: a chain of max_tree_depth - 1 nodes is the deepest.
constexpr std::size_t kDeepest = max_tree_depth - 1;

TEST(TreeDepth, ParentFieldChainsAreBoundedLikeNestedItems) {
    log_capture log;
    configuration deepest;
    ASSERT_TRUE(deepest.read_string(parent_field_chain(kDeepest)));
    std::string text;
    ASSERT_TRUE(deepest.write_string_json(text, true, false));
    configuration again;
    EXPECT_TRUE(again.read_string(text));
    EXPECT_TRUE(log.take().empty());

    configuration too_deep;
    EXPECT_FALSE(too_deep.read_string(parent_field_chain(kDeepest + 1)));
    EXPECT_EQ(log.take(), (std::vector<line>{{kError, "configuration tree too deep, \"P" +
                                                          std::to_string(kDeepest) + "\""}}));
}

TEST(TreeDepth, InsertBuildsNoTreeTheReaderRefuses) {
    configuration c;
    configuration_node_value out;
    ASSERT_TRUE(c.insert("D1", out, ""));
    for (std::size_t i = 2; i <= kDeepest; ++i) {
        ASSERT_TRUE(c.insert(id_of("D", i), out, id_of("D", i - 1))) << i;
    }
    log_capture log;
    EXPECT_FALSE(c.insert(id_of("D", kDeepest + 1), out, id_of("D", kDeepest)));
    EXPECT_FALSE(c.get_node(id_of("D", kDeepest + 1), out));
    EXPECT_EQ(log.take(), (std::vector<line>{{kError, "configuration tree too deep, \"D" +
                                                          std::to_string(kDeepest + 1) + "\""}}));
    // Beside the chain the tree still grows.
    EXPECT_TRUE(c.insert("Side", out, "D1"));

    std::string text;
    ASSERT_TRUE(c.write_string_json(text, true, false));
    configuration again;
    ASSERT_TRUE(again.read_string(text));
    EXPECT_EQ(again.get_list().size(), c.get_list().size());
    EXPECT_TRUE(again.is_ancestor(id_of("D", kDeepest), "D1"));
    EXPECT_TRUE(log.take().empty());
}

TEST(TreeDepth, ParentRefusesAMoveThatWouldNestTooDeep) {
    configuration c;
    configuration_node_value out;
    // A chain of half the bound plus one, and a second one hanging beside it.
    const std::size_t half = kDeepest / 2 + 1;
    ASSERT_TRUE(c.insert("A1", out, ""));
    ASSERT_TRUE(c.insert("B1", out, ""));
    for (std::size_t i = 2; i <= half; ++i) {
        ASSERT_TRUE(c.insert(id_of("A", i), out, id_of("A", i - 1)));
        ASSERT_TRUE(c.insert(id_of("B", i), out, id_of("B", i - 1)));
    }
    const auto before = c.get_dag();
    log_capture log;
    EXPECT_FALSE(c.parent("B1", id_of("A", half)));
    EXPECT_EQ(log.take(), (std::vector<line>{{kError, "configuration tree too deep, \"B1\""}}));
    ASSERT_TRUE(c.get_node("B1", out));
    EXPECT_EQ(out.get().parent_id, "");
    EXPECT_EQ(boost::num_edges(c.get_dag()), boost::num_edges(before));
    EXPECT_FALSE(c.is_ancestor("B1", "A1"));
    // Higher up the same subtree fits.
    EXPECT_TRUE(c.parent("B1", "A1"));
    EXPECT_TRUE(c.is_ancestor(id_of("B", half), "A1"));
}

TEST(TreeDepth, ParentFieldsFitOrNot) {
    configuration c;
    ASSERT_TRUE(c.read_string(parent_field_chain(kDeepest)));
    log_capture log;
    EXPECT_FALSE(c.parent_fits("New", id_of("P", kDeepest - 1)));
    EXPECT_EQ(log.take().size(), 1u);
    EXPECT_TRUE(c.parent_fits("New", id_of("P", kDeepest - 2)));
    // Cutting the chain in the middle, or closing it into a circle, only makes it shallower.
    EXPECT_TRUE(c.parent_fits("P500", ""));
    EXPECT_TRUE(c.parent_fits("P0", id_of("P", kDeepest - 1)));
    EXPECT_TRUE(log.take().empty());
}

// The walks pass each node once: a chain far longer than any tree may be, of which every node is
// asked about, is walked at once.
TEST(ParentChain, LongChainsAndCirclesAreWalkedOnce) {
    constexpr std::size_t kLong = 20000;
    parent_links links;
    for (std::size_t i = 0; i < kLong; ++i) {
        links.emplace(id_of("P", i), i == 0 ? "" : id_of("P", i - 1));
    }
    links.emplace("C1", "C2");
    links.emplace("C2", "C1");
    links.emplace("Tail", "C1");
    links.emplace("Lost", "Nowhere");
    links.emplace("Self", "Self");
    const auto tops = parent_chain_tops(links);
    EXPECT_EQ(tops.at(id_of("P", kLong - 1)), "P0");
    EXPECT_EQ(tops.at("P0"), "P0");
    EXPECT_EQ(tops.at("C1"), "");
    EXPECT_EQ(tops.at("Tail"), "");
    EXPECT_EQ(tops.at("Lost"), "");
    EXPECT_EQ(tops.at("Self"), "Self");
    EXPECT_EQ(too_deep_parent_chain(links).empty(), false);

    parent_links shallow = links;
    shallow.at(id_of("P", kDeepest)) = "";
    for (std::size_t i = kDeepest; i < kLong; i += kDeepest) {
        shallow.at(id_of("P", i)) = "";
    }
    EXPECT_EQ(too_deep_parent_chain(shallow), "");
}

} // namespace
