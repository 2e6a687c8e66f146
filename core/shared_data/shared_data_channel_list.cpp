// The channel list a client receives (XML for the device data services and remote units, JSON for
// the WebSocket stream), reading a peer's XML list, and a client's configurable request.
#include "foundation/json.hpp"
#include "foundation/ptree_parse.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <optional>
#include <sstream>
#include <string_view>

namespace QTX::veltra {

namespace {

namespace pt = boost::property_tree;

constexpr const char* kNodeElement = "node";
constexpr const char* kConfigurableElement = "configurable";
constexpr const char* kAttributes = "<xmlattr>";
constexpr int kIndent = 2;

// The channel bits a mask leaves of the frame's node; none when the mask is off or the frame has
// no such node.
std::optional<std::uint32_t> masked_bits(int mask, const shared_data::frame_map& frame,
                                         std::uint64_t key) {
    if (mask <= 0) {
        return std::nullopt;
    }
    const auto it = frame.find(key);
    if (it == frame.end()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(mask) & it->second.flags;
}

// A flag as a peer writes it: any number of zeros then 1 (an optional plus sign before) is
// true; zeros alone (an optional sign before) are false; anything else is malformed.
bool read_flag(const std::string& text) {
    std::string_view body = text;
    const bool negative = !body.empty() && body.front() == '-';
    if (!body.empty() && (body.front() == '+' || negative)) {
        body.remove_prefix(1);
    }
    const auto first_other = body.find_first_not_of('0');
    if (!body.empty() && first_other == std::string_view::npos) {
        return false;
    }
    if (!negative && first_other + 1 == body.size() && body.back() == '1') {
        return true;
    }
    throw pt::ptree_bad_data("conversion of data to type \"bool\" failed", text);
}

// The texts come from peers (a remote unit's channel list, a client's request) and files; the
// parser recurses once per element level, so a nesting that would exhaust the stack is refused
// as malformed before it is parsed.
pt::ptree read_xml(const std::string& text) {
    if (!xml_nesting_within(text, max_ptree_nesting)) {
        throw pt::xml_parser_error("elements nested too deep", "", 0);
    }
    std::istringstream stream(text);
    pt::ptree tree;
    pt::read_xml(stream, tree, pt::xml_parser::no_comments);
    return tree;
}

} // namespace

void traverse_configurable_tree(const boost::property_tree::ptree& element,
                                std::vector<std::string>& names) {
    for (const auto& [name, child] : element) {
        if (name == kAttributes) {
            continue;
        }
        if (child.empty()) {
            names.push_back(name);
        } else {
            traverse_configurable_tree(child, names);
        }
    }
}

std::string shared_data::save_channel_string(int mask, const frame_map& frame, bool xml) {
    const auto channels = get_channel_map();
    return xml ? save_channel_string_xml(mask, frame, channels)
               : save_channel_string_json(mask, frame, channels);
}

std::string
shared_data::save_channel_string_json(int mask, const frame_map& frame,
                                      const std::map<std::uint64_t, io::channel_info>& channels) {
    using format::basic_json_nvp;
    format::json_scope_array nodes(0);
    for (const auto& [key, channel] : channels) {
        format::json_scope_object node(0);
        node << basic_json_nvp<std::string>("id", channel.name)
             << basic_json_nvp<std::uint64_t>("key", key);
        if (!channel.active) {
            node << basic_json_nvp<std::string>("active", "0");
        }
        if (const auto bits = masked_bits(mask, frame, key)) {
            node << basic_json_nvp<std::uint32_t>("mask", *bits);
        }
        format::detail::append_json_value(nodes.begin_item(), node);
    }
    format::json_scope_object document(0);
    document << basic_json_nvp<format::json_scope_array>("node", nodes);
    return document.to_string();
}

std::string
shared_data::save_channel_string_xml(int mask, const frame_map& frame,
                                     const std::map<std::uint64_t, io::channel_info>& channels) {
    try {
        pt::ptree tree;
        pt::ptree& root = tree.add(kNodeElement, "");
        root.put("<xmlattr>.id", DefaultId);
        root.put("<xmlattr>.key", 0);
        if (mask > 0) {
            root.put("<xmlattr>.mask", mask);
        }
        if (is_tracking()) {
            root.put("<xmlattr>.tracking", 1);
        }
        for (const auto& [key, channel] : channels) {
            pt::ptree& node = root.add(kNodeElement, "");
            node.put("<xmlattr>.id", channel.name);
            node.put("<xmlattr>.key", key);
            if (!channel.active) {
                node.put("<xmlattr>.active", 0);
            }
            if (const auto bits = masked_bits(mask, frame, key)) {
                node.put("<xmlattr>.mask", *bits);
            }
        }
        std::ostringstream out;
        pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', kIndent, "utf-8"));
        return out.str();
    } catch (const pt::ptree_error&) {
        return {};
    }
}

bool shared_data::load_channel_string(const std::string& text, frame_map& frame) {
    frame.clear();
    pt::ptree tree;
    try {
        tree = read_xml(text);
    } catch (const pt::xml_parser_error&) {
        return false;
    }
    const auto root = tree.get_child_optional(kNodeElement);
    if (!root) {
        return false;
    }
    for (const auto& [name, element] : *root) {
        if (name != kNodeElement) {
            continue;
        }
        const std::string key_text = element.get("<xmlattr>.key", std::string());
        if (key_text.empty()) {
            continue;
        }
        const auto key = element.get<std::uint64_t>("<xmlattr>.key");
        if (key == 0) {
            continue;
        }
        track::basic_data_node<double> node;
        node.key = key;
        const std::string active = element.get("<xmlattr>.active", std::string());
        if (!active.empty()) {
            node.active = read_flag(active);
        }
        if (!element.get("<xmlattr>.mask", std::string()).empty()) {
            node.flags = element.get<std::uint32_t>("<xmlattr>.mask");
        }
        frame.emplace(key, node);
    }
    return !frame.empty();
}

bool shared_data::xml_configurable_to_active(const std::string& text,
                                             track::data_configurable& configurable) {
    pt::ptree tree;
    try {
        tree = read_xml(text);
    } catch (const pt::xml_parser_error&) {
        return false;
    }
    if (tree.size() != 1 || tree.front().first != kConfigurableElement) {
        return false;
    }
    std::vector<std::string> names;
    traverse_configurable_tree(tree.front().second, names);
    return !names.empty() && configurable.set_enabled(names);
}

} // namespace QTX::veltra
