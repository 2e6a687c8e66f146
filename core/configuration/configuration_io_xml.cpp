#include "configuration/configuration_io.hpp"
#include "configuration/tree_depth.hpp"
#include "foundation/default.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "foundation/ptree_parse.hpp"
#include "foundation/public.hpp"
#include "foundation/quote.hpp"

namespace QTX::veltra {

using boost::property_tree::ptree;
using log::log_entry;

namespace {
const std::string kDeclaration = std::string(Default::XMLMagic) + " version=\"1.0\"?>\n";
} // namespace

namespace detail {

json_to_node_visitor::json_to_node_visitor(configuration& target_) : target(target_) {}

void json_to_node_visitor::preorder(const ptree& attributes) {
    configuration_node node = make_node(attributes, target.default_node.get());

    if (!is_valid_id(node.id)) {
        log::log_line(log_entry::error, "invalid ", Public::Name, " id in configuration, ",
                      basic_quote(node.id));
        has_failed = true;
        if (!stack.empty()) {
            stack.push_back(stack.back());
        }
        return;
    }

    if (!bus_id.empty()) {
        if (node.parent.empty()) {
            node.parent = bus_id;
        } else if (id_equivalent(node.parent, node.id)) {
            node.parent.clear();
        }
    } else if (node.bus) {
        bus_id = node.id;
    }

    configuration_graph& dag = target.dag;
    if (boost::num_vertices(dag) == 0) {
        node.active = true;
    }
    if (stack.size() >= 2) {
        node.parent_id = boost::get(boost::vertex_name, dag, stack.back()).get().id;
    }
    configuration_node_value value(node);

    std::uint64_t position = 0;
    if (boost::num_vertices(dag) != 0 && stack.empty()) {
        position = 0;
    } else if (!stack.empty()) {
        if (target.nodes.contains(node.id)) {
            log::log_line(log_entry::error, "failed to add duplicate ", Public::Name,
                          " id to configuration, ", basic_quote(node.id));
            has_failed = true;
            position = stack.back();
        } else {
            const auto v = boost::add_vertex(value, dag);
            target.nodes.emplace(node.id, value);
            boost::add_edge(stack.back(), v, dag);
            position = v;
        }
    } else {
        // The top element of a text read into an empty configuration is its default node. It is
        // stored into the existing default slot: readers of the default node take only that
        // slot's lock, so the slot itself must never be swapped under them.
        target.default_node.set(value.get());
        boost::add_vertex(target.default_node, dag);
        position = 0;
    }
    stack.push_back(position);
}

void json_to_node_visitor::inorder(const ptree&) {}

void json_to_node_visitor::postorder(const ptree&) {
    if (stack.empty()) {
        bus_id.clear();
        return;
    }
    if (!bus_id.empty() &&
        id_equivalent(boost::get(boost::vertex_name, target.dag, stack.back()).get().id, bus_id)) {
        bus_id.clear();
    }
    stack.pop_back();
}

} // namespace detail

bool configuration::read_string_xml(const std::string& text) {
    // The shared parser takes a text as XML by its declaration; a text handed in without one is
    // given one. The top element is the tree's root, so the tree's bound is the nesting's.
    ptree document;
    const bool declared = text.starts_with(Default::XMLMagic);
    if (!parse_within_depth(declared ? text : kDeclaration + text, document, max_tree_depth)) {
        return false;
    }

    std::lock_guard lock(mutex);
    const std::size_t count_before = nodes.size();
    detail::json_to_node_visitor visitor(*this);
    const auto& [name, top] = document.front();
    if (name != Schema::Configuration::Node) {
        return false;
    }
    detail::xml_dom_traversal<detail::json_to_node_visitor>(visitor).visit(top);

    if (visitor.failed() || !parent_chains_within()) {
        return false;
    }
    if (nodes.size() == count_before) {
        log::log_line(log_entry::warn, "parsed configuration but no new ",
                      basic_quote(std::string(Schema::Configuration::Node)), " object found");
        return false;
    }
    return true;
}

} // namespace QTX::veltra
