#pragma once

#include "configuration/configuration_node.hpp"
#include "foundation/traverse_depth_first.hpp"

#include <boost/graph/adjacency_list.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace QTX::veltra {

struct held_name;

namespace detail {
class json_to_node_visitor;
} // namespace detail

// The id of the default node of a fresh configuration.
inline constexpr const char* DefaultId = "default";

// Ids compare by their normalised form: two ids that normalise alike name one node.
bool id_less(const std::string& a, const std::string& b);

// Neither id is id_less than the other.
bool id_equivalent(const std::string& a, const std::string& b);

struct id_less_fn {
    bool operator()(const std::string& a, const std::string& b) const { return id_less(a, b); }
};

using configuration_node_map = std::map<std::string, configuration_node_value, id_less_fn>;

// Parent-to-child edges over the nodes' slots; vertex 0 is the root and holds the default slot.
// Out-edges keep the order they were added in, which is the order children are walked.
using configuration_graph =
    boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS,
                          boost::property<boost::vertex_name_t, configuration_node_value>,
                          boost::no_property, boost::no_property, boost::listS>;

using configuration_vertex = boost::graph_traits<configuration_graph>::vertex_descriptor;

// The vertex holding the node that the map has under id; 0 when there is none. Called with the
// configuration's mutex held.
std::uint64_t find_by_id(const std::string& id, const configuration_node_map& map,
                         const configuration_graph& tree);

// The configured nodes: a default node every new node starts from, the nodes by id, and the tree
// of them. Shared by its holders; every operation may be called from any thread. Lock order: the
// configuration's mutex first, then a node slot's, never the reverse.
class configuration {
public:
    configuration();
    explicit configuration(const configuration_node& default_node);
    ~configuration();
    configuration(const configuration&) = delete;
    configuration& operator=(const configuration&) = delete;

    configuration_node get_default_node() const;
    void set_precision(const std::uint64_t& value);

    configuration_node_map get_list() const;
    bool get_node(const std::string& id, configuration_node_value& out) const;
    bool get_node(const std::string& id, configuration_node_value& out, bool insert_missing,
                  const std::string& parent_id);
    bool insert(const std::string& id, configuration_node_value& out, const std::string& parent_id);
    bool erase(const std::string& id);
    bool parent(const std::string& id, const std::string& parent_id);
    bool is_ancestor(const std::string& id, const std::string& ancestor_id) const;
    // Whether every chain of parent fields stays within the tree's depth bound once the node id
    // (configured or not) has parent as its parent field; logs the node that would lie too deep.
    bool parent_fits(const std::string& id, const std::string& parent) const;
    configuration_graph get_dag() const;
    void clear();

    bool operator==(const configuration& other) const;
    bool operator!=(const configuration& other) const { return !(*this == other); }

    // Configuration texts: JSON (written and read) and the legacy XML form (read only).
    bool write(const std::filesystem::path& path, bool compact) const;
    // The same at a held name (foundation/folder_walk.hpp), replaced in its held folder; lines
    // name it as `shown`.
    bool write(const held_name& name, const std::filesystem::path& shown, bool compact) const;
    bool write_string(std::string& out, bool compact, bool with_key) const;
    bool write_string_json(std::string& out, bool compact, bool with_key) const;
    bool write_string_xml(std::string& out, bool compact, bool with_key) const;
    bool read(const std::filesystem::path& path);
    bool read_string(const std::string& text);
    bool read_string_json(const std::string& text);
    bool read_string_xml(const std::string& text);

private:
    friend class detail::json_to_node_visitor;

    // Whether every chain of parent fields stays within the depth bound, logging the node that
    // does not; called with the mutex held.
    bool parent_chains_within() const;
    // Formats the document and hands it to `save` (which says why it failed), with the lines of
    // a configuration file named `shown`.
    bool write_document(const std::filesystem::path& shown, bool compact,
                        const std::function<bool(const std::string&, std::string&)>& save) const;

    mutable std::mutex mutex;
    configuration_node_value default_node;
    configuration_node_map nodes;
    configuration_graph dag;
    std::uint64_t precision = 0;
};

namespace detail {

// Records, for every node reached, the ids of its ancestors (outermost first) and the order in
// which nodes were entered. Vertex 0, the root, is neither listed nor an ancestor.
struct ancestor_id_visitor {
    std::map<std::string, std::vector<std::string>> ancestors;
    std::vector<std::string> visit_order;
    std::vector<std::uint64_t> vertex_stack;

    template <typename Graph> void preorder(std::uint64_t vertex, Graph& tree) {
        if (vertex == 0) {
            return;
        }
        vertex_stack.push_back(vertex);
        visit_order.push_back(boost::get(boost::vertex_name, tree, vertex).get().id);
    }

    template <typename Graph> void postorder(std::uint64_t vertex, Graph& tree) {
        if (vertex == 0) {
            return;
        }
        vertex_stack.pop_back();
        std::vector<std::string> list;
        list.reserve(vertex_stack.size());
        for (std::uint64_t v : vertex_stack) {
            list.push_back(boost::get(boost::vertex_name, tree, v).get().id);
        }
        ancestors.try_emplace(boost::get(boost::vertex_name, tree, vertex).get().id,
                              std::move(list));
    }
};

// The nodes of a walk from the root in the order they were entered, each copied once, with the
// position of its parent in that order (none for a node under the root). Its cost grows with the
// size of the tree alone, however deep the tree is.
struct tree_order_visitor {
    static constexpr std::size_t kUnderRoot = static_cast<std::size_t>(-1);

    std::vector<configuration_node> nodes;
    std::vector<std::size_t> parents;
    std::vector<std::size_t> open;

    void preorder(std::uint64_t vertex, const configuration_graph& tree) {
        if (vertex == 0) {
            return;
        }
        parents.push_back(open.empty() ? kUnderRoot : open.back());
        open.push_back(nodes.size());
        nodes.push_back(boost::get(boost::vertex_name, tree, vertex).get());
    }

    void postorder(std::uint64_t vertex, const configuration_graph&) {
        if (vertex != 0) {
            open.pop_back();
        }
    }
};

} // namespace detail

// Lists the ids of every subtree whose top node carries the name of one effector.
struct list_node_tree {
    list_node_tree(std::uint64_t effector_index, std::vector<std::string>& out)
        : effector(effector_index), ids(out) {}

    std::uint64_t effector;
    std::vector<std::string>& ids;
    std::uint64_t found = 0;

    void preorder(std::uint64_t vertex, const configuration_graph& tree);
    void inorder(std::uint64_t vertex, const configuration_graph& tree);
    void postorder(std::uint64_t vertex, const configuration_graph& tree);
};

} // namespace QTX::veltra

namespace QTX::utility {

// A depth-first walk of a configuration tree from start; false when start is not a vertex.
template <typename Visitor>
bool traverse_node_tree(std::uint64_t start, const veltra::configuration_graph& tree,
                        Visitor& visitor) {
    if (start >= boost::num_vertices(tree)) {
        return false;
    }
    traverse_depth_first(start, tree, visitor);
    return true;
}

} // namespace QTX::utility
