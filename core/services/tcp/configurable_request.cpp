#include "services/tcp/configurable_request.hpp"

#include "foundation/ptree_parse.hpp"

#include <boost/property_tree/detail/rapidxml.hpp>
#include <memory>

namespace QTX::veltra::detail {

namespace {

namespace rx = boost::property_tree::detail::rapidxml;

std::string name_of(const rx::xml_base<char>& item) {
    return {item.name(), item.name_size()};
}

const rx::xml_node<char>* next_element(const rx::xml_node<char>* node) {
    while (node != nullptr && node->type() != rx::node_element) {
        node = node->next_sibling();
    }
    return node;
}

const rx::xml_node<char>* first_element(const rx::xml_node<char>& parent) {
    return next_element(parent.first_node());
}

// The property tree made an element without attributes or child elements a leaf (text does not
// count) and looked into the others. The nesting was bounded before the parse, so the recursion
// is too. The names stay in the parsed text until they are all found, so the list of strings is
// made once at its size.
void collect_names(const rx::xml_node<char>& element, std::vector<std::string_view>& names) {
    for (auto* child = first_element(element); child != nullptr;
         child = next_element(child->next_sibling())) {
        if (child->first_attribute() == nullptr && first_element(*child) == nullptr) {
            names.emplace_back(child->name(), child->name_size());
        } else {
            collect_names(*child, names);
        }
    }
}

} // namespace

std::string configurable_request::attribute(std::string_view name, bool& present) const {
    for (const auto& [key, value] : attributes) {
        if (key == name) {
            present = true;
            return value;
        }
    }
    present = false;
    return {};
}

bool read_configurable_request(std::string_view text, configurable_request& out) {
    if (!xml_nesting_within(text, max_ptree_nesting)) {
        return false;
    }
    // The parser works in place on a terminated copy and, like the property tree's reader,
    // ends at the first zero byte.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    // The document keeps a 64 KiB pool of its own: too much for a stack frame.
    const auto document = std::make_unique<rx::xml_document<char>>();
    try {
        document->parse<0>(buffer.data());
    } catch (const rx::parse_error&) {
        return false;
    }
    const auto* root = first_element(*document);
    if (root == nullptr) {
        return false;
    }
    out.root = name_of(*root);
    out.single_root = next_element(root->next_sibling()) == nullptr;
    out.attributes.clear();
    for (auto* a = root->first_attribute(); a != nullptr; a = a->next_attribute()) {
        out.attributes.emplace_back(name_of(*a), std::string(a->value(), a->value_size()));
    }
    std::vector<std::string_view> names;
    collect_names(*root, names);
    out.names.assign(names.begin(), names.end());
    return true;
}

} // namespace QTX::veltra::detail
