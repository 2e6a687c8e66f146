/*
 * Keeps configuration nodes in two structures that share the same slots: a map for lookup by id
 * and a graph whose edges run from parent to child. Vertex 0 of the graph holds the default node
 * and serves as the root. Inserting, erasing and moving nodes update the map, the edges and the
 * recorded parent ids under one mutex, so that lookups, tree walks and saved parents stay in step.
 * Changes that would exceed the depth limit or close a cycle are refused before anything is
 * altered. The graph helpers take no lock themselves and rely on their caller for it.
 */
#include "configuration/configuration.hpp"

#include "configuration/parent_chain.hpp"
#include "configuration/tree_depth.hpp"
#include "foundation/node_id.hpp"
#include "foundation/track_effector_name.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace QTX::veltra {

namespace {

const configuration_node_value& slot_of(const configuration_graph& tree, std::uint64_t v) {
    return boost::get(boost::vertex_name, tree, v);
}

// True when to is reachable from from along parent-to-child edges, from itself excluded.
bool reaches(const configuration_graph& tree, std::uint64_t from, std::uint64_t to) {
    // The marks keep a vertex from being queued twice, so the walk ends even if the edges form a
    // cycle.
    std::vector<bool> seen(boost::num_vertices(tree), false);
    std::deque<std::uint64_t> queue{from};
    seen[from] = true;
    while (!queue.empty()) {
        const std::uint64_t v = queue.front();
        queue.pop_front();
        for (auto [e, end] = boost::out_edges(v, tree); e != end; ++e) {
            const std::uint64_t t = boost::target(*e, tree);
            if (t == to) {
                return true;
            }
            if (!seen[t]) {
                seen[t] = true;
                queue.push_back(t);
            }
        }
    }
    return false;
}

// Each vertex's depth, the root as 1; 0 for a vertex the root does not reach.
std::vector<std::size_t> vertex_depths(const configuration_graph& tree) {
    std::vector<std::size_t> depth(boost::num_vertices(tree), 0);
    if (depth.empty()) {
        return depth;
    }
    std::deque<std::uint64_t> queue{0};
    depth[0] = 1;
    while (!queue.empty()) {
        const std::uint64_t v = queue.front();
        queue.pop_front();
        for (auto [e, end] = boost::out_edges(v, tree); e != end; ++e) {
            const std::uint64_t t = boost::target(*e, tree);
            // Zero doubles as the mark for not yet visited. Breadth-first order makes the first
            // depth found the smallest one.
            if (depth[t] == 0) {
                depth[t] = depth[v] + 1;
                queue.push_back(t);
            }
        }
    }
    return depth;
}

// How many levels the subtree of v holds below v itself.
std::size_t height_below(const configuration_graph& tree, std::uint64_t v,
                         const std::vector<std::size_t>& depth) {
    std::size_t deepest = depth[v];
    std::vector<std::uint64_t> open{v};
    std::vector<bool> seen(boost::num_vertices(tree), false);
    seen[v] = true;
    while (!open.empty()) {
        const std::uint64_t u = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth[u]);
        for (auto [e, end] = boost::out_edges(u, tree); e != end; ++e) {
            const std::uint64_t t = boost::target(*e, tree);
            if (!seen[t]) {
                seen[t] = true;
                open.push_back(t);
            }
        }
    }
    // The depths count from the root, so the difference is the height: with v at depth 2 and its
    // deepest descendant at 5 the answer is 3, and a leaf gives 0.
    return deepest - depth[v];
}

// Stores text as the recorded parent of every node hanging directly under vertex v.
void record_parent_of_children(configuration_graph& tree, std::uint64_t v,
                               const std::string& text) {
    for (auto [e, end] = boost::out_edges(v, tree); e != end; ++e) {
        configuration_node_value& child =
            boost::get(boost::vertex_name, tree, boost::target(*e, tree));
        // The node is copied, changed and set back whole. The map entry shares this slot, so a
        // lookup by id shows the new parent as well.
        configuration_node node = child.get();
        node.parent_id = text;
        child.set(std::move(node));
    }
}

} // namespace

bool id_less(const std::string& a, const std::string& b) {
    return make_valid_id(a) < make_valid_id(b);
}

bool id_equivalent(const std::string& a, const std::string& b) {
    return make_valid_id(a) == make_valid_id(b);
}

// Zero means the id is not in the map, and it is also the root's vertex. insert uses that to hang
// a node under the root, while erase, parent and is_ancestor take it as a refusal. The search is
// linear in the number of vertices.
std::uint64_t find_by_id(const std::string& id, const configuration_node_map& map,
                         const configuration_graph& tree) {
    const auto it = map.find(id);
    if (it == map.end()) {
        return 0;
    }
    // The vertex that holds the entry's own slot: node ids may be changed through a slot, the
    // slot itself never moves between holders.
    const auto count = boost::num_vertices(tree);
    for (std::uint64_t v = 0; v < count; ++v) {
        if (slot_of(tree, v).shares(it->second)) {
            return v;
        }
    }
    return 0;
}

configuration::configuration() : configuration(configuration_node(DefaultId, "", "")) {}

configuration::configuration(const configuration_node& node) : default_node(node) {}

configuration::~configuration() {
    clear();
}

configuration_node configuration::get_default_node() const {
    return default_node.get();
}

void configuration::set_precision(const std::uint64_t& value) {
    std::lock_guard lock(mutex);
    precision = value;
}

// The map is a copy but its entries share their slots with this configuration, so node values can
// still change after the lock is released.
configuration_node_map configuration::get_list() const {
    std::lock_guard lock(mutex);
    return nodes;
}

bool configuration::get_node(const std::string& id, configuration_node_value& out) const {
    if (id.empty()) {
        return false;
    }
    std::lock_guard lock(mutex);
    const auto it = nodes.find(id);
    if (it == nodes.end()) {
        return false;
    }
    // The caller receives the shared slot, not a snapshot: setting a node through it changes the
    // stored one. When the lookup fails, out is left as it was.
    out = it->second;
    return true;
}

bool configuration::get_node(const std::string& id, configuration_node_value& out,
                             bool insert_missing, const std::string& parent_id) {
    if (get_node(id, out)) {
        return true;
    }
    return insert_missing && !id.empty() && insert(id, out, parent_id);
}

bool configuration::insert(const std::string& id, configuration_node_value& out,
                           const std::string& parent_id) {
    if (id.empty()) {
        return false;
    }
    // A new node starts as a copy of the default node, so settings other than its id and parent id
    // carry over.
    configuration_node node = default_node.get();
    // An id is refused, not corrected, when make_valid_id would alter it. The default node's id is
    // refused too, as that node lives at the root and not in the map.
    if (id_equivalent(id, node.id) || make_valid_id(id) != id) {
        return false;
    }
    std::lock_guard lock(mutex);
    if (nodes.contains(id)) {
        return false;
    }
    // An empty, unknown or self-naming parent id leaves this at 0, and the node goes under the
    // root. The text is still recorded as given, so the record can name a parent that the edges do
    // not show.
    std::uint64_t parent_vertex = 0;
    if (!parent_id.empty() && parent_id != id) {
        parent_vertex = find_by_id(parent_id, nodes, dag);
    }
    // A parent at depth 4 puts the new node at 5, which may equal the limit but not pass it. For
    // parent 0 the check must be skipped: before the first insert the graph is empty and there is
    // no depth to index.
    if (parent_vertex != 0 && vertex_depths(dag)[parent_vertex] + 1 > max_tree_depth) {
        log_too_deep(id);
        return false;
    }
    node.id = id;
    node.parent_id = parent_id;
    out = configuration_node_value(std::move(node));
    nodes.emplace(id, out);

    // The root is added ahead of the first node so that it gets index 0, on which the lookups and
    // walks depend.
    if (boost::num_vertices(dag) == 0) {
        boost::add_vertex(default_node, dag);
    }
    const auto v = boost::add_vertex(out, dag);
    boost::add_edge(parent_vertex, v, dag);
    return true;
}

bool configuration::erase(const std::string& id) {
    if (id.empty()) {
        return false;
    }
    std::lock_guard lock(mutex);
    const std::uint64_t v = find_by_id(id, nodes, dag);
    if (v == 0) {
        return false;
    }
    // Finds the parent that will take over the children. It stays 0, the root, when no other
    // vertex has an edge to v.
    std::uint64_t l = 0;
    const auto count = boost::num_vertices(dag);
    for (std::uint64_t u = 0; u < count; ++u) {
        if (u != v && boost::edge(u, v, dag).second) {
            l = u;
        }
    }
    // Nodes under the root are recorded with an empty parent id, not with the default node's id.
    const std::string new_parent_id = l == 0 ? std::string() : slot_of(dag, l).get().id;

    // Collected before the graph changes, so that the loop below does not depend on edge iterators
    // while edges are being added.
    std::vector<std::uint64_t> children;
    for (auto [e, end] = boost::out_edges(v, dag); e != end; ++e) {
        children.push_back(boost::target(*e, dag));
    }
    for (std::uint64_t child : children) {
        boost::add_edge(l, child, dag);
        configuration_node_value& slot = boost::get(boost::vertex_name, dag, child);
        configuration_node node = slot.get();
        node.parent_id = new_parent_id;
        slot.set(std::move(node));
    }
    // The edges must go before the vertex does. Removal then shifts later vertices down by one, so
    // old vertex 4 becomes 3 when 3 is erased, and indices taken earlier, such as l and children,
    // must not be used after this.
    boost::clear_vertex(v, dag);
    boost::remove_vertex(v, dag);

    for (auto it = nodes.begin(); it != nodes.end();) {
        it = id_equivalent(it->first, id) ? nodes.erase(it) : std::next(it);
    }
    // The root goes with the last node, which leaves the graph as empty as that of a new
    // configuration. The next insert adds the root again.
    if (nodes.empty()) {
        dag.clear();
    }
    return true;
}

bool configuration::parent(const std::string& id, const std::string& parent_id) {
    if (id.empty() || parent_id.empty() || id_equivalent(id, parent_id)) {
        return false;
    }
    std::lock_guard lock(mutex);
    const std::uint64_t v = find_by_id(id, nodes, dag);
    const std::uint64_t p = find_by_id(parent_id, nodes, dag);
    if (v == 0 || p == 0 || v == p) {
        return false;
    }
    configuration_node_value& v_slot = boost::get(boost::vertex_name, dag, v);
    configuration_node_value& p_slot = boost::get(boost::vertex_name, dag, p);
    configuration_node v_node = v_slot.get();
    configuration_node p_node = p_slot.get();

    // A record alone is not enough: a parent id kept from an insert that named no configured node
    // can name the node without the tree agreeing, and swapping then would move nothing.
    if (p_node.parent_id == v_node.id && boost::edge(v, p, dag).second) {
        // The new parent is the node's child: the two change places and the edges stay. Every
        // child of either vertex now hangs under the other node, so its record follows;
        // otherwise a saved file would name the wrong parents.
        const std::string v_parent_id = v_node.parent_id;
        // Take A under R with a child B, and a call that puts A under B. B's record now names R
        // and A's names B, while the edges still run from R to v and from v to p.
        p_node.parent_id = v_parent_id;
        v_node.parent_id = p_node.id;
        // The slots change vertices, so v now holds B's and p holds A's. The map entries keep
        // their slots, and each id therefore still leads to its own node.
        std::swap(v_slot, p_slot);
        record_parent_of_children(dag, v, p_node.id);
        record_parent_of_children(dag, p, v_node.id);
        // These whole-node writes come after the swap, so each copy lands in its own slot, now at
        // the other vertex.
        boost::get(boost::vertex_name, dag, v).set(std::move(p_node));
        boost::get(boost::vertex_name, dag, p).set(std::move(v_node));
        return true;
    }

    // Hanging the node under one of its own descendants would cut its subtree off the root into
    // a cycle that no walk or file reaches.
    if (reaches(dag, v, p)) {
        return false;
    }
    const std::vector<std::size_t> depth = vertex_depths(dag);
    // With p at depth 3 and two levels below v, the deepest node would land at 3 + 1 + 2 = 6. The
    // check comes before any edge is cut, so a refusal leaves the tree as it was.
    if (depth[p] + 1 + height_below(dag, v, depth) > max_tree_depth) {
        log_too_deep(v_node.id);
        return false;
    }

    bool removed = false;
    const auto count = boost::num_vertices(dag);
    for (std::uint64_t u = 0; u < count; ++u) {
        if (u == v) {
            continue;
        }
        for (auto [e, end] = boost::out_edges(u, dag); e != end; ++e) {
            if (boost::target(*e, dag) == v) {
                // Removing the edge invalidates the iterator, so the inner loop has to end here.
                // The outer loop goes on, which clears links from other parents too.
                boost::remove_edge(e, dag);
                removed = true;
                break;
            }
        }
    }
    boost::add_edge(p, v, dag);
    v_node.parent_id = parent_id;
    v_slot.set(std::move(v_node));
    // Tells whether an old link was cut. The new edge and record are in place either way.
    return removed;
}

bool configuration::is_ancestor(const std::string& id, const std::string& ancestor_id) const {
    if (id.empty() || ancestor_id.empty() || id_equivalent(id, ancestor_id)) {
        return false;
    }
    std::lock_guard lock(mutex);
    const std::uint64_t a = find_by_id(id, nodes, dag);
    const std::uint64_t b = find_by_id(ancestor_id, nodes, dag);
    if (a == 0 || b == 0 || a == b) {
        return false;
    }
    // The walk starts at the supposed ancestor and goes down, so a parent several levels up counts
    // as well as a direct one.
    return reaches(dag, b, a);
}

bool configuration::parent_fits(const std::string& id, const std::string& parent) const {
    // The change is tried on a separate set of links, so the configuration is not touched. What is
    // measured is the recorded parent ids, not the graph's edges.
    parent_links links = parent_links_of(get_list());
    links.insert_or_assign(make_valid_id(id), parent);
    const std::string deep = too_deep_parent_chain(links);
    if (!deep.empty()) {
        log_too_deep(deep);
    }
    return deep.empty();
}

// Reads the map without taking the mutex, so the caller has to keep other threads from changing it
// meanwhile.
bool configuration::parent_chains_within() const {
    const std::string deep = too_deep_parent_chain(parent_links_of(nodes));
    if (!deep.empty()) {
        log_too_deep(deep);
    }
    return deep.empty();
}

configuration_graph configuration::get_dag() const {
    std::lock_guard lock(mutex);
    return dag;
}

void configuration::clear() {
    {
        std::lock_guard lock(mutex);
        dag.clear();
        nodes.clear();
    }
    // The default node returns to the plain values, even if the constructor was given a different
    // node.
    default_node.set(configuration_node(DefaultId, "", ""));
}

bool configuration::operator==(const configuration& other) const {
    // Each getter locks and releases one configuration's mutex, so the two are never held together
    // and comparisons in opposite directions cannot deadlock.
    const configuration_node_map mine = get_list();
    const configuration_node_map theirs = other.get_list();
    if (mine.size() != theirs.size()) {
        return false;
    }
    // The sizes are equal here, so b cannot run past its end.
    for (auto a = mine.begin(), b = theirs.begin(); a != mine.end(); ++a, ++b) {
        if (a->first != b->first || a->second.get() != b->second.get()) {
            return false;
        }
    }
    if (get_default_node() != other.get_default_node()) {
        return false;
    }
    const configuration_graph my_tree = get_dag();
    const configuration_graph their_tree = other.get_dag();
    if (boost::num_edges(my_tree) != boost::num_edges(their_tree)) {
        return false;
    }
    // The order of entry and each node's parent in it fix the shape of an ordered tree; unlike
    // full ancestor lists, they cost no more for a deep tree than for a flat one.
    detail::tree_order_visitor my_walk;
    detail::tree_order_visitor their_walk;
    utility::traverse_node_tree(0, my_tree, my_walk);
    utility::traverse_node_tree(0, their_tree, their_walk);
    // The order alone is not enough: a root with children A and B and a chain of root, A, B are
    // entered in the same order, but B's parent differs.
    if (my_walk.nodes.size() != their_walk.nodes.size() || my_walk.parents != their_walk.parents) {
        return false;
    }
    // Ids are enough here, because the nodes' contents were compared through the maps above.
    for (std::size_t i = 0; i < my_walk.nodes.size(); ++i) {
        if (my_walk.nodes[i].id != their_walk.nodes[i].id) {
            return false;
        }
    }
    return true;
}

// Looks for a vertex whose id or name is the effector's name and remembers it in found. While one
// is remembered, further matches inside its subtree are passed over, so the outermost match
// decides where collecting ends. As 0 means none, a match at the root starts no collection.
void list_node_tree::preorder(std::uint64_t vertex, const configuration_graph& tree) {
    if (found != 0) {
        return;
    }
    const configuration_node node = slot_of(tree, vertex).get();
    const std::string name = track::track::impl::effector_name(effector);
    if (node.id == name || node.name == name) {
        found = vertex;
    }
}

void list_node_tree::inorder(std::uint64_t vertex, const configuration_graph& tree) {
    if (found != 0) {
        // Ids are gathered while found is set, that is between entering the matching vertex and
        // leaving it.
        ids.push_back(slot_of(tree, vertex).get().id);
    }
}

void list_node_tree::postorder(std::uint64_t vertex, const configuration_graph&) {
    if (vertex == found) {
        // Leaving the matching vertex ends the collection. A later match elsewhere in the tree can
        // start another, and its ids are appended to the same list.
        found = 0;
    }
}

} // namespace QTX::veltra
