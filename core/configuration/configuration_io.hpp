#pragma once

#include "configuration/configuration.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"

#include <array>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace QTX::veltra {

namespace Default {
// A three-value "geomagnetic" is completed with the last three of these.
inline constexpr std::array<double, 6> kReference = {21.1846, 48.6897, 1.74082, 0, 1, 0};
// Every read starts the marker from this.
inline constexpr std::array<double, 7> kMarker = {1, 0, 0, 0, 0, 0, 0};
} // namespace Default

namespace detail {

// Writes single nodes as JSON members; compact mode writes only what differs from the reference.
class node_to_json_factory {
public:
    node_to_json_factory(const configuration_node& reference, bool compact, bool with_key);

    // Appends the node's members to object; with adopt set the node becomes the reference.
    bool apply(const configuration_node& node, bool adopt, format::json_scope_object& object);

private:
    configuration_node reference;
    bool compact;
    bool with_key;
};

// The walking state of the legacy XML reader, and the reading of one node's members that the
// JSON reader shares.
class json_to_node_visitor {
public:
    explicit json_to_node_visitor(configuration& target);

    static configuration_node make_node(const boost::property_tree::ptree& tree,
                                        const configuration_node& prototype);

    void preorder(const boost::property_tree::ptree& attributes);
    void inorder(const boost::property_tree::ptree& attributes);
    void postorder(const boost::property_tree::ptree& attributes);
    bool failed() const { return has_failed; }

private:
    configuration& target;
    std::vector<std::uint64_t> stack;
    std::string bus_id;
    bool has_failed = false;
};

// Walks an XML element tree, handing each "node" element's attributes to the visitor.
template <typename Visitor> class xml_dom_traversal {
public:
    explicit xml_dom_traversal(Visitor& v) : visitor(v) {}

    void visit(const boost::property_tree::ptree& element) {
        const auto attributes = element.get_child_optional("<xmlattr>");
        if (!attributes) {
            return;
        }
        visitor.preorder(*attributes);
        for (const auto& [name, child] : element) {
            if (name == Schema::Configuration::Node) {
                visit(child);
            }
        }
        visitor.inorder(*attributes);
        visitor.postorder(*attributes);
    }

private:
    Visitor& visitor;
};

} // namespace detail

} // namespace QTX::veltra
