#pragma once

#include <boost/graph/graph_traits.hpp>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace QTX::utility {

namespace detail {

template <typename Visitor, typename Vertex, typename Graph>
void visit_preorder(Visitor& vis, Vertex v, Graph& g) {
    if constexpr (requires { vis.preorder(v, g); }) {
        vis.preorder(v, g);
    }
}

template <typename Visitor, typename Vertex, typename Graph>
void visit_inorder(Visitor& vis, Vertex v, Graph& g) {
    if constexpr (requires { vis.inorder(v, g); }) {
        vis.inorder(v, g);
    }
}

template <typename Visitor, typename Vertex, typename Graph>
void visit_postorder(Visitor& vis, Vertex v, Graph& g) {
    if constexpr (requires { vis.postorder(v, g); }) {
        vis.postorder(v, g);
    }
}

} // namespace detail

// The walk's working memory: visited marks and the explicit stack. A caller that walks the same
// tree every frame keeps one and so allocates nothing once the tree has been walked.
template <typename Graph> struct depth_first_scratch {
    using traits = boost::graph_traits<Graph>;
    struct frame {
        typename traits::vertex_descriptor v;
        typename traits::out_edge_iterator next;
        typename traits::out_edge_iterator end;
        bool resumed;
    };
    std::vector<bool> marked;
    std::vector<frame> stack;
};

// Depth-first walk from start over a tree stored as a boost adjacency list. Every reachable vertex
// gets preorder before its children, inorder once (after its first child's subtree, or at once
// for a leaf reached through an edge) and postorder after all its children. An explicit stack
// keeps deep trees off the call stack. The graphs walked here are trees: there is no cycle guard
// beyond the visited marks.
template <typename Graph, typename Visitor>
void traverse_depth_first(typename boost::graph_traits<Graph>::vertex_descriptor start, Graph& g,
                          Visitor& vis, depth_first_scratch<std::remove_const_t<Graph>>& scratch) {
    using traits = boost::graph_traits<Graph>;
    using vertex = typename traits::vertex_descriptor;
    using frame = typename depth_first_scratch<std::remove_const_t<Graph>>::frame;

    std::vector<bool>& marked = scratch.marked;
    std::vector<frame>& stack = scratch.stack;
    marked.assign(num_vertices(g), false);
    stack.clear();

    auto push = [&](vertex v) {
        auto [first, last] = out_edges(v, g);
        stack.push_back(frame{v, first, last, false});
    };

    detail::visit_preorder(vis, start, g);
    push(start);

    while (!stack.empty()) {
        const std::size_t top = stack.size() - 1;
        if (stack[top].resumed && !marked[stack[top].v]) {
            marked[stack[top].v] = true;
            detail::visit_inorder(vis, stack[top].v, g);
        }
        stack[top].resumed = false;

        bool descended = false;
        while (stack[top].next != stack[top].end) {
            const vertex t = target(*stack[top].next, g);
            ++stack[top].next;
            if (marked[t]) {
                continue;
            }
            detail::visit_preorder(vis, t, g);
            if (out_degree(t, g) == 0) {
                marked[t] = true;
                detail::visit_inorder(vis, t, g);
                detail::visit_postorder(vis, t, g);
                if (!marked[stack[top].v]) {
                    marked[stack[top].v] = true;
                    detail::visit_inorder(vis, stack[top].v, g);
                }
                continue;
            }
            push(t);
            descended = true;
            break;
        }
        if (descended) {
            continue;
        }

        const vertex done = stack[top].v;
        stack.pop_back();
        detail::visit_postorder(vis, done, g);
        if (!stack.empty()) {
            stack.back().resumed = true;
        }
    }
}

template <typename Graph, typename Visitor>
void traverse_depth_first(typename boost::graph_traits<Graph>::vertex_descriptor start, Graph& g,
                          Visitor& vis) {
    depth_first_scratch<std::remove_const_t<Graph>> scratch;
    traverse_depth_first(start, g, vis, scratch);
}

} // namespace QTX::utility
