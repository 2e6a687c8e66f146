/*
 * Checks the order in which the depth-first walk calls its visitor, and then the effector lookup
 * that runs as a visitor on that walk. Small hand-built graphs are walked from a chosen start
 * vertex, and what the visitor gathered is compared as a whole, so a missing, extra or misplaced
 * call fails the test. Edges must be added in the order the children are to be visited, because
 * the expected sequences depend on it.
 */
#include "foundation/track_effector_name.hpp"
#include "foundation/traverse_depth_first.hpp"

#include <boost/graph/adjacency_list.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;

// Writes step and vertex into one string, so a single list comparison checks both the kind of call
// and its order.
struct recorder {
    std::vector<std::string> calls;
    template <typename G> void preorder(unsigned long v, G&) {
        calls.push_back("pre" + std::to_string(v));
    }
    template <typename G> void inorder(unsigned long v, G&) {
        calls.push_back("in" + std::to_string(v));
    }
    template <typename G> void postorder(unsigned long v, G&) {
        calls.push_back("post" + std::to_string(v));
    }
};

// Only postorder: the walk must skip the calls a visitor leaves out.
struct post_only {
    std::vector<unsigned long> order;
    void postorder(unsigned long v, const graph&) { order.push_back(v); }
};

// 0 -> 1 -> 2 and 0 -> 3 -> 4, children in the order added.
graph sample_tree() {
    // The vecS edge lists keep insertion order: adding 0 -> 3 before 0 -> 1 would swap the two
    // halves of each full walk.
    graph g(5);
    boost::add_edge(0, 1, g);
    boost::add_edge(1, 2, g);
    boost::add_edge(0, 3, g);
    boost::add_edge(3, 4, g);
    return g;
}

TEST(TraverseDepthFirst, CallsEveryStepInTreeOrder) {
    graph g = sample_tree();
    recorder r;
    QTX::utility::traverse_depth_first(0, g, r);
    // Inorder comes once per vertex: at once for the leaves 2 and 4, after the first child
    // otherwise. Vertex 0 gets it between its children 1 and 3, and not again after 3.
    const std::vector<std::string> expected = {"pre0", "pre1",  "pre2", "in2",   "post2",
                                               "in1",  "post1", "in0",  "pre3",  "pre4",
                                               "in4",  "post4", "in3",  "post3", "post0"};
    EXPECT_EQ(r.calls, expected);
}

TEST(TraverseDepthFirst, ConstGraphAndPartialVisitor) {
    const graph g = sample_tree();
    post_only v;
    QTX::utility::traverse_depth_first(0, g, v);
    EXPECT_EQ(v.order, (std::vector<unsigned long>{2, 1, 4, 3, 0}));
}

TEST(TraverseDepthFirst, StartWithoutChildrenGetsNoInorder) {
    graph g = sample_tree();
    recorder r;
    QTX::utility::traverse_depth_first(4, g, r);
    // Vertex 4 gets "in4" when reached from its parent, but not when it is the start itself.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"pre4", "post4"}));
}

TEST(TraverseDepthFirst, SubtreeWalkStaysInsideIt) {
    graph g = sample_tree();
    recorder r;
    QTX::utility::traverse_depth_first(3, g, r);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"pre3", "pre4", "in4", "post4", "in3", "post3"}));
}

TEST(TraverseDepthFirst, DeepChainNeedsNoRecursion) {
    // Deep enough that one nested call per level would put the stack at risk. Postorder then
    // reports 49999 first and 0 last.
    constexpr unsigned long depth = 50000;
    graph g(depth);
    for (unsigned long v = 1; v < depth; ++v) {
        boost::add_edge(v - 1, v, g);
    }
    post_only v;
    QTX::utility::traverse_depth_first(0, g, v);
    ASSERT_EQ(v.order.size(), depth);
    EXPECT_EQ(v.order.front(), depth - 1);
    EXPECT_EQ(v.order.back(), 0u);
}

struct named {
    std::string id;
    std::string name;
};

using named_graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS,
                                          boost::property<boost::vertex_name_t, named>>;

TEST(EffectorVisitor, FindsVerticesByIdOrElseName) {
    named_graph g;
    boost::add_vertex(named{"root", ""}, g);
    boost::add_vertex(named{"Hips", ""}, g);        // 1: by id
    boost::add_vertex(named{"n2", "Chest"}, g);     // 2: by name
    boost::add_vertex(named{"hips", "nothing"}, g); // 3: no match (case)
    boost::add_vertex(named{"n4", "Chest"}, g);     // 4: later match overwrites 2
    boost::add_edge(0, 1, g);
    boost::add_edge(1, 2, g);
    boost::add_edge(1, 3, g);
    boost::add_edge(0, 4, g);

    // Zero stands for "not found", so a match on vertex 0 could not be told from none.
    std::vector<unsigned long> found(33, 0);
    QTX::track::effector_visitor<named> v(found);
    QTX::utility::traverse_depth_first(0, g, v);
    EXPECT_EQ(found[2], 1u);
    EXPECT_EQ(found[25], 4u);
    // Exactly two filled slots show that neither the root nor the lower-case "hips" wrote
    // anywhere.
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](unsigned long x) { return x != 0; }), 2);
}

TEST(EffectorVisitor, ShortVectorIgnoresHigherIndices) {
    named_graph g;
    boost::add_vertex(named{"root", ""}, g);
    boost::add_vertex(named{"Reference", ""}, g);
    boost::add_edge(0, 1, g);
    // The last usable index is 2. Comparing whole vectors also shows that the walk did not grow
    // it.
    std::vector<unsigned long> found(3, 0);
    QTX::track::effector_visitor<named> v(found);
    QTX::utility::traverse_depth_first(0, g, v);
    EXPECT_EQ(found, (std::vector<unsigned long>{0, 0, 0}));
}

} // namespace
