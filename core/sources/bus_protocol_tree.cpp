/*
 * Decides whether a text is a tree document that nests deeply enough for a given depth. The JSON
 * check rebuilds the nesting from a flat list of items that name their parents, while the XML
 * check walks the parsed elements themselves. A dispatcher picks one of them by the text's form,
 * and a text that fits neither form is rejected.
 */
#include "sources/bus_protocol.hpp"
#include "sources/bus_protocol_read.hpp"
#include "sources/ptree_traversal.hpp"

#include <unordered_map>

namespace QTX::veltra::bus_protocol {

namespace {

namespace pt = boost::property_tree;

const std::string kItems = "items";
const std::string kId = "id";
const std::string kParentId = "parent_id";

} // namespace

bool is_json_tree(const std::string& text, const std::uint64_t& depth) {
    pt::ptree tree;
    if (!detail::read_json_tree(text, tree)) {
        return false;
    }
    const auto items = tree.get_child_optional(pt::ptree::path_type(kItems, '/'));
    if (!items || items->empty()) {
        return false;
    }
    // Each item's depth by id; a parent must come before its children.
    std::unordered_map<std::string, std::uint64_t> depth_of;
    std::uint64_t deepest = 0;
    for (const auto& [key, item] : *items) {
        const std::string id = item.get<std::string>(pt::ptree::path_type(kId, '/'), "");
        if (id.empty() || depth_of.count(id) != 0) {
            return false;
        }
        const std::string parent = item.get<std::string>(pt::ptree::path_type(kParentId, '/'), "");
        std::uint64_t level = 1;
        if (!parent.empty()) {
            const auto found = depth_of.find(parent);
            if (found == depth_of.end()) {
                return false;
            }
            // A root has level 1, so a chain a, b under a, c under b gives 1, 2, 3; with depth 3,
            // item c ends the check and later items are not examined.
            level = found->second + 1;
            if (level >= depth) {
                return true;
            }
        }
        depth_of.emplace(id, level);
        deepest = std::max(deepest, level);
    }
    return deepest >= depth;
}

bool is_xml_tree(const std::string& text, const std::uint64_t& depth) {
    pt::ptree tree;
    if (!detail::read_xml_tree(text, tree) || tree.empty()) {
        return false;
    }
    ptree_depth_visitor visitor;
    ptree_traversal<ptree_depth_visitor> walk(visitor);
    walk(tree);
    // The document element counts as 1 here, so depth 2 needs three nested elements.
    return visitor.greatest() > depth;
}

bool is_tree_doc(const std::string& text, const std::uint64_t& depth) {
    if (is_json(text)) {
        return is_json_tree(text, depth);
    }
    if (is_xml(text)) {
        return is_xml_tree(text, depth);
    }
    return false;
}

} // namespace QTX::veltra::bus_protocol
