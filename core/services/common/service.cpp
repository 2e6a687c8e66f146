/*
 * Converts between a service type and the one-element XML greeting that names it. Both directions
 * go through the Name table, so a type's enum value must equal its index there. An XML parser
 * error leaves neither function: writing falls back to an empty string, reading to unknown.
 */
#include "services/common/service.hpp"

#include "foundation/ptree_parse.hpp"
#include "foundation/public.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

namespace QTX::veltra::Service::description {

namespace {
namespace pt = boost::property_tree;
constexpr const char* kUnknownMessage = "unknown service type";
} // namespace

std::string type_to_xml(Type type) {
    // The lower bound also shuts out negative values before the cast to size_t; with seven names,
    // 1 to 6 are known, while 0 and 7 give the error element.
    const bool known = type > unknown && static_cast<std::size_t>(type) < Name.size();
    pt::ptree attributes;
    attributes.put("version", Public::Version);
    if (known) {
        attributes.put("name", std::string(Name[static_cast<std::size_t>(type)]));
    } else {
        attributes.put("message", kUnknownMessage);
    }
    pt::ptree element;
    element.add_child("<xmlattr>", attributes);
    pt::ptree root;
    root.add_child(known ? "service" : "error", element);

    std::ostringstream out;
    try {
        // An indentation count of 0 writes the element on one line after the declaration.
        pt::write_xml(out, root, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    } catch (const pt::xml_parser_error&) {
        return {};
    }
    return out.str();
}

Type xml_to_type(const std::string& text) {
    // The text comes from a peer: a deeply nested document must not reach the recursive reader.
    if (text.empty() || !xml_nesting_within(text, max_ptree_nesting)) {
        return unknown;
    }
    std::string name;
    try {
        std::istringstream in(text);
        pt::ptree tree;
        pt::read_xml(in, tree, pt::xml_parser::no_comments);
        name = tree.get<std::string>("service.<xmlattr>.name", "");
    } catch (const pt::xml_parser_error&) {
        return unknown;
    }
    // Starts at 1, past the empty Name[0]; the empty name that a missing element or attribute
    // leaves runs through to unknown.
    for (std::size_t i = configurable; i < Name.size(); ++i) {
        if (name == Name[i]) {
            return static_cast<Type>(i);
        }
    }
    return unknown;
}

} // namespace QTX::veltra::Service::description
