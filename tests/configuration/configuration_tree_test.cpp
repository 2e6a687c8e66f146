/*
 * Exercises a configuration as an ordered tree: nodes are inserted, erased, moved, looked up,
 * compared and walked, and the result is checked as a list of short strings. Vertex 0 is the root
 * and carries the default node; the walk starts there. Where a node hangs in the tree and which
 * parent_id its record holds are two separate facts, so tests that move or erase nodes compare
 * both. Nodes are handed out as slots that share their content with the tree, so a set() through
 * one of them changes the configuration itself.
 */
#include "configuration/configuration.hpp"
#include "foundation/track_effector_name.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using QTX::veltra::configuration;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;

// Walks a copy of the graph from the root. The visitor gathers the ids in visiting order and the
// ancestors of each one; the root is not among them, which is why an expected shape names inserted
// nodes only.
QTX::veltra::detail::ancestor_id_visitor walk(const configuration& c) {
    QTX::veltra::detail::ancestor_id_visitor visitor;
    const auto tree = c.get_dag();
    QTX::utility::traverse_node_tree(0, tree, visitor);
    return visitor;
}

// "id<parent" for every node in walk order, the parent taken from the tree, or with
// from_records set from each node's recorded parent_id.
std::vector<std::string> shape(const configuration& c, bool from_records = false) {
    const auto visited = walk(c);
    std::vector<std::string> out;
    for (const std::string& id : visited.visit_order) {
        std::string parent;
        if (from_records) {
            // EXPECT is used here and not ASSERT, because a fatal assertion can only stand in a
            // function that returns void.
            configuration_node_value slot;
            EXPECT_TRUE(c.get_node(id, slot)) << id;
            parent = slot.get().parent_id;
        } else if (!visited.ancestors.at(id).empty()) {
            // The nearest ancestor stands last: for C below B below A it is B, which gives "C<B".
            // A node right under the root has an empty list and gives "A<".
            parent = visited.ancestors.at(id).back();
        }
        out.push_back(id + "<" + parent);
    }
    return out;
}

std::vector<std::string> recorded(const configuration& c) {
    return shape(c, true);
}

// A under the root with B under it and C under B; D under the root.
class ConfigurationTree : public ::testing::Test {
protected:
    void SetUp() override {
        configuration_node_value out;
        // Parents go in before their children, since a node whose parent is not yet known would be
        // hung under the root instead.
        ASSERT_TRUE(c.insert("A", out, ""));
        ASSERT_TRUE(c.insert("B", out, "A"));
        ASSERT_TRUE(c.insert("C", out, "B"));
        ASSERT_TRUE(c.insert("D", out, ""));
        ASSERT_EQ(shape(c), (std::vector<std::string>{"A<", "B<A", "C<B", "D<"}));
    }
    configuration c;
};

TEST(ConfigurationInsert, FirstInsertCreatesRootAndTakesDefaults) {
    configuration_node def("default", "", "");
    // These values differ from a plain node's, so the comparison below shows that a new node
    // starts as a copy of the default node with only its id replaced.
    def.gselect = 8;
    def.parent = "Body";
    configuration c(def);
    configuration_node_value out;
    ASSERT_TRUE(c.insert("Hips", out, ""));
    const auto tree = c.get_dag();
    // One insert makes two vertices: the root at index 0 and Hips at index 1.
    ASSERT_EQ(boost::num_vertices(tree), 2u);
    configuration_node expected = c.get_default_node();
    expected.id = "Hips";
    EXPECT_EQ(out.get(), expected);
    EXPECT_TRUE(boost::get(boost::vertex_name, tree, 1).shares(out));
    // The root holds the default node's own slot.
    configuration_node_value root = boost::get(boost::vertex_name, tree, 0);
    configuration_node changed = root.get();
    changed.mass = 2;
    // The tree is a copy, yet its vertices still hold the configuration's own slots, so setting
    // the root's slot reaches get_default_node().
    root.set(changed);
    EXPECT_EQ(c.get_default_node().mass, 2);
}

TEST(ConfigurationInsert, RefusedIds) {
    configuration c;
    configuration_node_value out;
    ASSERT_TRUE(c.insert("Hips", out, ""));
    // The list mixes an empty id, the default node's id, ids with spaces, one that starts with a
    // digit and the id already in use. The size checked afterwards shows that no refusal left an
    // entry behind.
    for (const char* id : {"", "default", " default", "has space", "9x", "Hips", "Hips!"}) {
        configuration_node_value other;
        EXPECT_FALSE(c.insert(id, other, "")) << id;
    }
    EXPECT_EQ(c.get_list().size(), 1u);
}

TEST(ConfigurationInsert, UnknownParentHangsUnderRootAndKeepsTheText) {
    configuration c;
    configuration_node_value out;
    // An unknown parent is no failure. Tree and record differ from here on: the node hangs under
    // the root while parent_id still says "Nowhere".
    ASSERT_TRUE(c.insert("A", out, "Nowhere"));
    EXPECT_EQ(shape(c), (std::vector<std::string>{"A<"}));
    EXPECT_EQ(out.get().parent_id, "Nowhere");
}

TEST_F(ConfigurationTree, IsAncestor) {
    struct row {
        const char* id;
        const char* ancestor;
        bool expected;
    };
    // The relation is strict and has a direction: C is not its own ancestor, and A above C does
    // not make C an ancestor of A. Unknown and empty ids answer false.
    const std::vector<row> rows = {{"C", "A", true},  {"C", "B", true},  {"A", "C", false},
                                   {"C", "C", false}, {"C", "X", false}, {"D", "A", false},
                                   {"", "A", false}};
    for (const row& r : rows) {
        EXPECT_EQ(c.is_ancestor(r.id, r.ancestor), r.expected) << r.id << " " << r.ancestor;
    }
}

TEST_F(ConfigurationTree, EraseLiftsChildrenOneLevel) {
    ASSERT_TRUE(c.erase("B"));
    EXPECT_EQ(shape(c), (std::vector<std::string>{"A<", "C<A", "D<"}));
    EXPECT_EQ(recorded(c), shape(c));
    ASSERT_TRUE(c.erase("A"));
    // C was lifted to the root's children and put at their end, behind D; it does not take over
    // the place A had.
    EXPECT_EQ(shape(c), (std::vector<std::string>{"D<", "C<"}));
    EXPECT_EQ(recorded(c), shape(c));
    EXPECT_FALSE(c.erase("A"));
    EXPECT_FALSE(c.erase(""));
}

TEST_F(ConfigurationTree, EraseOfLastNodeEmptiesTheTree) {
    for (const char* id : {"A", "B", "C", "D"}) {
        ASSERT_TRUE(c.erase(id)) << id;
    }
    // The root goes with the last node, so the count falls to 0 and not to 1; the next insert has
    // to build the root anew.
    EXPECT_EQ(boost::num_vertices(c.get_dag()), 0u);
    configuration_node_value out;
    ASSERT_TRUE(c.insert("E", out, ""));
    EXPECT_EQ(boost::num_vertices(c.get_dag()), 2u);
}

TEST_F(ConfigurationTree, ParentMovesNodeToEndOfNewParent) {
    ASSERT_TRUE(c.parent("D", "A"));
    EXPECT_EQ(shape(c), (std::vector<std::string>{"A<", "B<A", "C<B", "D<A"}));
    configuration_node_value out;
    // The children of A are now B, D, E; the next call makes them B, E, D.
    ASSERT_TRUE(c.insert("E", out, "A"));
    // Already A's child: moved behind E.
    ASSERT_TRUE(c.parent("D", "A"));
    EXPECT_EQ(shape(c), (std::vector<std::string>{"A<", "B<A", "C<B", "E<A", "D<A"}));
    EXPECT_EQ(recorded(c), shape(c));
}

TEST_F(ConfigurationTree, ParentExchangeKeepsEveryRecordInStep) {
    configuration_node_value out;
    ASSERT_TRUE(c.insert("E", out, "A"));
    // B is A's child: the two change places. A's other child E now hangs under B and B's child C
    // under A; their records must follow.
    ASSERT_TRUE(c.parent("A", "B"));
    // Before the call the tree is A(B(C), E), D and after it B(A(C), E), D. The two nodes swap
    // positions while the subtrees stay where they were, so C changes its parent from B to A and E
    // from A to B.
    EXPECT_EQ(shape(c), (std::vector<std::string>{"B<", "A<B", "C<A", "E<B", "D<"}));
    EXPECT_EQ(recorded(c), shape(c));

    std::string text;
    // A round trip through text shows that the exchanged tree can be rebuilt from what is written,
    // including the order of the children.
    ASSERT_TRUE(c.write_string_json(text, false, false));
    configuration again;
    ASSERT_TRUE(again.read_string_json(text));
    EXPECT_EQ(shape(again), shape(c));
}

TEST(ConfigurationParent, ARecordAloneMakesNoExchange) {
    configuration c;
    configuration_node_value out;
    // B names A as its parent before A exists, so it hangs under the root with that record.
    ASSERT_TRUE(c.insert("B", out, "A"));
    ASSERT_TRUE(c.insert("A", out, ""));
    // The exchange depends on where the nodes hang, not on parent_id. A and B are siblings here,
    // so A is simply moved below B and its record follows.
    ASSERT_TRUE(c.parent("A", "B"));
    EXPECT_EQ(shape(c), (std::vector<std::string>{"B<", "A<B"}));
    ASSERT_TRUE(c.get_node("A", out));
    EXPECT_EQ(out.get().parent_id, "B");
}

TEST_F(ConfigurationTree, FindByIdFollowsTheEntrysOwnSlot) {
    // C's node is given B's id through its slot: the map entry C still leads to C's vertex.
    configuration_node_value slot;
    ASSERT_TRUE(c.get_node("C", slot));
    configuration_node n = slot.get();
    n.id = "B";
    slot.set(n);
    const auto list = c.get_list();
    const auto tree = c.get_dag();
    // Two vertices now carry the id B, so searching the graph for an id text could not tell them
    // apart. The lookup has to go from the map entry to its slot and from there to the vertex that
    // shares it.
    const std::uint64_t v = QTX::veltra::find_by_id("C", list, tree);
    // Index 0 is the root, which is not a list entry, so 0 can serve as the answer for "not
    // found".
    ASSERT_NE(v, 0u);
    EXPECT_TRUE(boost::get(boost::vertex_name, tree, v).shares(slot));
    EXPECT_EQ(QTX::veltra::find_by_id("X", list, tree), 0u);
    // Moving C therefore moves that vertex, not B's.
    ASSERT_TRUE(c.parent("C", "D"));
    EXPECT_TRUE(c.is_ancestor("B", "A"));
    EXPECT_TRUE(c.is_ancestor("C", "D"));
}

TEST_F(ConfigurationTree, ParentRefusalsChangeNothing) {
    const auto before = shape(c);
    // The pairs cover a node under itself, an empty or unknown id on either side, the default node
    // as the target, and a move below the node's own descendant.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"A", "A"},
        {"", "A"},
        {"A", ""},
        {"X", "A"},
        {"A", "X"},
        {"A", "default"},
        // C lies below A: hanging A under it would cut A's subtree off the root.
        {"A", "C"}};
    for (const auto& [id, parent] : refused) {
        EXPECT_FALSE(c.parent(id, parent)) << id << " under " << parent;
        EXPECT_EQ(shape(c), before) << id << " under " << parent;
    }
    // The fixture's records agree with its tree, so the shape taken from the tree serves to check
    // the records as well.
    EXPECT_EQ(recorded(c), before);
}

TEST_F(ConfigurationTree, LookupByNormalisedId) {
    configuration_node_value out;
    ASSERT_TRUE(c.insert("a2", out, ""));
    std::vector<std::string> keys;
    for (const auto& [id, slot] : c.get_list()) {
        keys.push_back(id);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "C", "D", "a2"}));
    configuration_node_value found;
    // The id is normalised before the lookup: "a.2" loses its dot and finds the entry "a2", the
    // very slot that insert handed out.
    ASSERT_TRUE(c.get_node("a.2", found));
    EXPECT_TRUE(found.shares(out));
    EXPECT_FALSE(c.get_node("", found));
    EXPECT_FALSE(c.get_node("Z", found));
}

TEST_F(ConfigurationTree, GetNodeInsertsMissingOnRequest) {
    configuration_node_value out;
    // Without the insert flag a missing id fails, even with a parent given. With it, F is placed
    // behind B among A's children, and so comes after C in the walk.
    EXPECT_FALSE(c.get_node("F", out, false, "A"));
    ASSERT_TRUE(c.get_node("F", out, true, "A"));
    EXPECT_EQ(out.get().parent_id, "A");
    EXPECT_EQ(shape(c), (std::vector<std::string>{"A<", "B<A", "C<B", "F<A", "D<"}));
}

TEST_F(ConfigurationTree, SetThroughAListCopyChangesTheConfiguredNode) {
    auto list = c.get_list();
    configuration_node n = list.at("B").get();
    // This changes a private copy of the node; nothing else sees the new mass until set() stores
    // it in the shared slot.
    n.mass = 3;
    list.at("B").set(n);
    configuration_node_value b;
    ASSERT_TRUE(c.get_node("B", b));
    EXPECT_EQ(b.get().mass, 3);
}

TEST(ConfigurationClear, ResetsDefaultForEveryHolder) {
    configuration_node def("other", "x", "");
    def.gain = 0.1;
    configuration c(def);
    configuration_node_value out;
    ASSERT_TRUE(c.insert("A", out, ""));
    const auto tree = c.get_dag();
    // Taken before clear() so that it outlives the graph. The final check then shows that clear()
    // resets the content of the existing default slot rather than putting a new slot in its place.
    const configuration_node_value default_slot = boost::get(boost::vertex_name, tree, 0);
    c.clear();
    EXPECT_TRUE(c.get_list().empty());
    EXPECT_EQ(boost::num_vertices(c.get_dag()), 0u);
    EXPECT_EQ(c.get_default_node(), configuration_node("default", "", ""));
    EXPECT_EQ(default_slot.get(), configuration_node("default", "", ""));
}

TEST(ConfigurationCompare, OrderAndFieldsMatter) {
    auto build = [](configuration& c, const std::vector<std::string>& children) {
        configuration_node_value out;
        // A fatal assertion leaves only the lambda, not the test around it.
        ASSERT_TRUE(c.insert("P", out, ""));
        for (const auto& id : children) {
            ASSERT_TRUE(c.insert(id, out, "P"));
        }
    };
    configuration a, b, other_order, other_field;
    build(a, {"X", "Y"});
    build(b, {"X", "Y"});
    // The same nodes in another insertion order: children keep the order they came in, and that
    // order counts in the comparison.
    build(other_order, {"Y", "X"});
    build(other_field, {"X", "Y"});
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == other_order);
    configuration_node_value y;
    ASSERT_TRUE(other_field.get_node("Y", y));
    configuration_node n = y.get();
    n.gselect = 4;
    y.set(n);
    EXPECT_TRUE(a != other_field);
}

TEST_F(ConfigurationTree, ListNodeTreeListsMatchedSubtrees) {
    configuration_node_value out;
    ASSERT_TRUE(c.insert("Hips", out, ""));
    ASSERT_TRUE(c.insert("H1", out, "Hips"));
    ASSERT_TRUE(c.insert("H2", out, "H1"));
    // A node named after the segment matches as well as one with that id.
    ASSERT_TRUE(c.get_node("D", out));
    configuration_node d = out.get();
    d.name = "Chest";
    out.set(d);

    std::vector<std::string> ids;
    // The visitor appends to the vector it was given. Ids arrive from the bottom up, children
    // before their parent, hence H2, H1, Hips.
    QTX::veltra::list_node_tree hips(QTX::track::track::impl::effector_key("Hips"), ids);
    const auto tree = c.get_dag();
    ASSERT_TRUE(QTX::utility::traverse_node_tree(0, tree, hips));
    EXPECT_EQ(ids, (std::vector<std::string>{"H2", "H1", "Hips"}));

    std::vector<std::string> chest_ids;
    QTX::veltra::list_node_tree chest(QTX::track::track::impl::effector_key("Chest"), chest_ids);
    ASSERT_TRUE(QTX::utility::traverse_node_tree(0, tree, chest));
    EXPECT_EQ(chest_ids, (std::vector<std::string>{"D"}));
    // There is no vertex 99, and a walk from a missing start fails instead of visiting nothing
    // quietly.
    EXPECT_FALSE(QTX::utility::traverse_node_tree(99, tree, chest));

    std::vector<unsigned long> found(33, 0);
    QTX::track::effector_visitor<configuration_node> effectors(found);
    ASSERT_TRUE(QTX::utility::traverse_node_tree(0, tree, effectors));
    // The visitor stored vertex indices, so they must be looked up in the same copy of the tree
    // that was walked. D is found through its name "Chest", as above.
    EXPECT_EQ(boost::get(boost::vertex_name, tree, found[2]).get().id, "Hips");
    EXPECT_EQ(boost::get(boost::vertex_name, tree, found[25]).get().id, "D");
}

} // namespace
