/*
 * Reads a location or an actor out of text that may be JSON or XML. Each from_string gives
 * first_item the names to look for in both formats and a reader for one item. find_container
 * parses the text and picks the node that holds the items, and the reader is tried on them in turn
 * until one gives a value. Values are collected in a fresh object, so the caller's own is written
 * only after an item has been accepted.
 */
#include "manager/manager_fromstring.hpp"

#include "foundation/ptree_parse.hpp"

#include <boost/property_tree/ptree.hpp>
#include <optional>

namespace QTX::veltra {

namespace {

using boost::property_tree::ptree;

// Compared with the "type" member of a JSON document, so a list of actors given to the location
// reader is turned away before its items are looked at.
constexpr const char* kLocationList = "location_list";
constexpr const char* kRactorList = "ractor_list";

// A member that is absent gives the fallback; one that is present but does not convert gives
// nothing, which skips the item.
template <typename T>
std::optional<T> number(const ptree& parent, const std::string& path, T fallback) {
    // The separator is a slash instead of the property tree's usual dot, so "<xmlattr>/key" goes
    // down into the attributes of the element and then to key.
    const auto child = parent.get_child_optional(ptree::path_type(path, '/'));
    if (!child) {
        return fallback;
    }
    // The whole text must convert: an int member that holds "1.5" gives nothing, not 1.
    const auto value = child->get_value_optional<T>();
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

// A member that must be present and convert.
std::optional<double> required(const ptree& parent, const char* path) {
    const auto child = parent.get_child_optional(path);
    if (!child) {
        return std::nullopt;
    }
    const auto value = child->get_value_optional<double>();
    return value ? std::optional<double>(*value) : std::nullopt;
}

// A missing name or address reads as empty text and does not reject the item, unlike a missing
// latitude or height.
std::string text(const ptree& parent, const char* path) {
    return parent.get<std::string>(path, "");
}

// The container of the items: the "items" array of a JSON list of the given type, or the given
// root element of an XML document.
const ptree* find_container(const std::string& text, ptree& tree, bool& is_xml,
                            const char* json_type, const char* xml_root) {
    // The pointer returned below leads into `tree`, so the caller must keep the tree alive while
    // using it. Null covers text that does not parse as well as a wrong root or type.
    if (!buffer_parse_ptree(text, tree, is_xml)) {
        return nullptr;
    }
    if (is_xml) {
        const auto root = tree.get_child_optional(xml_root);
        return root ? &*root : nullptr;
    }
    const auto type = tree.get_optional<std::string>("type");
    if (!type || *type != json_type) {
        return nullptr;
    }
    const auto items = tree.get_child_optional("items");
    return items ? &*items : nullptr;
}

// An XML item keeps its coordinates in a "point" child and its key and active as attributes; a
// JSON item has them all as direct members. Latitude 10 and longitude 20 without an elevation are
// accepted with an elevation of 0, while an elevation of "high" rejects the item. Ranges are not
// checked here; command_location does that.
std::optional<lua_location> read_location(const ptree& item, bool is_xml) {
    lua_location place;
    place.name = text(item, "name");
    place.address = text(item, "address");
    const ptree* point = &item;
    if (is_xml) {
        const auto found = item.get_child_optional("point");
        if (!found) {
            return std::nullopt;
        }
        point = &*found;
    }
    const auto latitude = required(*point, "latitude");
    const auto longitude = required(*point, "longitude");
    const auto elevation = number<double>(*point, "elevation", 0);
    const char* key_path = is_xml ? "<xmlattr>/key" : "key";
    const char* active_path = is_xml ? "<xmlattr>/active" : "active";
    const auto key = number<int>(item, key_path, 0);
    const auto active = number<int>(item, active_path, 0);
    if (!latitude || !longitude || !elevation || !key || !active) {
        return std::nullopt;
    }
    place.latitude = *latitude;
    place.longitude = *longitude;
    place.elevation = *elevation;
    place.key = *key;
    place.active = *active;
    return place;
}

std::optional<lua_ractor> read_ractor(const ptree& item, bool is_xml) {
    lua_ractor actor;
    actor.name = text(item, "name");
    const ptree* measurement = &item;
    if (is_xml) {
        const auto found = item.get_child_optional("measurement");
        if (!found) {
            return std::nullopt;
        }
        measurement = &*found;
    }
    const auto height = required(*measurement, "height");
    if (!height) {
        return std::nullopt;
    }
    // The fallbacks come from the height: 180 alone gives an arm of 180 and a leg of 90. That is
    // why the height is tested before these two are read.
    const auto arm = number<double>(*measurement, "arm", *height);
    const auto leg = number<double>(*measurement, "leg", *height / 2);
    if (!arm || !leg) {
        return std::nullopt;
    }
    actor.height = *height;
    actor.arm = *arm;
    actor.leg = *leg;
    return actor;
}

// The first item of the document that `read` accepts.
template <typename Value, typename Read>
std::optional<Value> first_item(const std::string& text, const char* json_type,
                                const char* xml_root, const char* xml_item, Read read) {
    ptree tree;
    bool is_xml = false;
    const ptree* container = nullptr;
    try {
        container = find_container(text, tree, is_xml, json_type, xml_root);
        if (container == nullptr) {
            return std::nullopt;
        }
        for (const auto& [key, item] : *container) {
            // The property tree stores the elements of a JSON array under empty keys, whereas XML
            // children carry their tag. Anything else, such as the attributes of an XML root, is
            // passed over.
            if (is_xml ? key != xml_item : !key.empty()) {
                continue;
            }
            if (auto value = read(item, is_xml)) {
                return value;
            }
        }
    } catch (const boost::property_tree::ptree_error&) {
        // Bad content reads as no item.
    }
    return std::nullopt;
}

} // namespace

bool from_string(const std::string& text, lua_location& location) {
    const auto found =
        first_item<lua_location>(text, kLocationList, "geocode", "location", &read_location);
    if (!found) {
        return false;
    }
    location = *found;
    return true;
}

bool from_string(const std::string& text, lua_ractor& ractor) {
    const auto found =
        first_item<lua_ractor>(text, kRactorList, "ractor", "definition", &read_ractor);
    if (!found) {
        return false;
    }
    // Copied one by one, because assigning the whole object, as is done for a location, would also
    // overwrite key and active with those of the fresh value.
    ractor.name = found->name;
    ractor.height = found->height;
    ractor.arm = found->arm;
    ractor.leg = found->leg;
    return true;
}

} // namespace QTX::veltra
