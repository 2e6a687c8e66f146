#include "configuration/parent_chain.hpp"

#include "configuration/tree_depth.hpp"
#include "foundation/node_id.hpp"

#include <vector>

namespace QTX::veltra {

namespace {

// The normalised id of the node id's parent field names, or empty where the chain ends at id.
std::string next_link(const parent_links& links, const std::string& id) {
    const std::string& parent = links.at(id);
    if (parent.empty()) {
        return {};
    }
    std::string next = make_valid_id(parent);
    return next == id ? std::string() : next;
}

} // namespace

parent_links parent_links_of(const configuration_node_map& nodes) {
    parent_links links;
    links.reserve(nodes.size());
    for (const auto& [id, value] : nodes) {
        const configuration_node node = value.get();
        links.insert_or_assign(make_valid_id(node.id), node.parent);
    }
    return links;
}

std::unordered_map<std::string, std::string> parent_chain_tops(const parent_links& links) {
    std::unordered_map<std::string, std::string> top;
    top.reserve(links.size());
    std::vector<std::string> walk;
    for (const auto& link : links) {
        std::string id = link.first;
        std::string found;
        while (!top.contains(id)) {
            // Marked as ending nowhere until the walk's end is known, so a circle is seen.
            top.emplace(id, std::string());
            walk.push_back(id);
            const std::string next = next_link(links, id);
            if (next.empty()) {
                found = id;
                break;
            }
            if (!links.contains(next)) {
                break;
            }
            id = next;
        }
        if (walk.empty() || walk.back() != id) {
            found = top.at(id);
        }
        for (const std::string& on_walk : walk) {
            top[on_walk] = found;
        }
        walk.clear();
    }
    return top;
}

std::string too_deep_parent_chain(const parent_links& links) {
    constexpr std::size_t on_walk = 0;
    // 0 while a node is on the walk in progress, else its depth.
    std::unordered_map<std::string, std::size_t> depth;
    depth.reserve(links.size());
    std::vector<std::string> walk;
    for (const auto& link : links) {
        std::string id = link.first;
        std::size_t above = 1;
        while (!depth.contains(id)) {
            depth.emplace(id, on_walk);
            walk.push_back(id);
            const std::string next = next_link(links, id);
            if (next.empty() || !links.contains(next)) {
                break;
            }
            const auto known = depth.find(next);
            if (known != depth.end()) {
                // A node on this walk closes a circle: the walk's top stands under the root.
                above = known->second == on_walk ? 1 : known->second;
                break;
            }
            id = next;
        }
        // The nodes of the walk, from its top down.
        for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
            depth[*it] = ++above;
            if (above > max_tree_depth) {
                return *it;
            }
        }
        walk.clear();
    }
    return {};
}

} // namespace QTX::veltra
