/*
 * Turns messages into JSON or XML text and back, and names commands and states. Building writes
 * the type, the name and the entries through a JSON object or a property tree; reading first
 * checks the outer shape, the size and the nesting, then parses into a tree and flattens it to a
 * type and a map. The match functions and parse_command sit on parse_message, which picks the
 * format from the text itself, so callers needn't know which form a peer used.
 */
#include "foundation/default.hpp"
#include "foundation/json.hpp"
#include "foundation/ptree_parse.hpp"
#include "foundation/utf8.hpp"
#include "shared_data/shared_constants.hpp"
#include "sources/bus_protocol.hpp"
#include "sources/bus_protocol_read.hpp"

#include <array>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstring>
#include <locale>
#include <sstream>
#include <string_view>

namespace QTX::veltra::bus_protocol {

namespace {

namespace pt = boost::property_tree;
using detail::kXmlAttributes;

// Indexed by the numeric value of Command, both when naming and when parsing, so the order must
// follow the enum and none must stay last.
constexpr std::array<const char*, 13> kCommandNames{
    "close", "connect",         "pose", "read", "shutdown", "start", "stop", "take", "tree",
    "write", "pipeline_select", "sync", "none"};
// The position is the enum value here too, so Closed is 0 and Update is 6.
constexpr std::array<const char*, 7> kStateNames{"Closed",   "Connected", "Error", "Reading",
                                                 "Shutdown", "Taking",    "Update"};

bool is_name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

// An XML name as far as ASCII goes; bytes beyond ASCII are let through as name characters.
bool is_xml_name(const std::string& text) {
    if (text.empty() || !is_name_start(static_cast<unsigned char>(text.front()))) {
        return false;
    }
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!is_name_start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Adds or replaces in place, so that a key keeps its first position.
void set_attribute(pt::ptree& attributes, const std::string& key, const std::string& value) {
    const auto found = attributes.find(key);
    if (found != attributes.not_found()) {
        found->second.data() = value;
    } else {
        attributes.push_back({key, pt::ptree(value)});
    }
}

// A peer's text reaches a recursive reader only when it is small and shallow enough.
bool within_bounds(const std::string& text, bool json) {
    // Size comes first, so the nesting scan runs over at most 16777216 bytes.
    if (text.size() > kMaxDocumentSize) {
        return false;
    }
    return json ? json_nesting_within(text, kMaxNesting) : xml_nesting_within(text, kMaxNesting);
}

} // namespace

namespace detail {

// Boost's property tree keeps an element's attributes in a child with this key, both when reading
// and when writing XML.
const std::string kXmlAttributes = "<xmlattr>";

bool read_json_tree(const std::string& text, pt::ptree& out) {
    if (!is_json(text) || !within_bounds(text, true)) {
        return false;
    }
    try {
        std::istringstream in(text);
        // Malformed text makes the parser throw; the handler turns that into a plain false, so
        // callers need no handler for bad peer input.
        pt::read_json(in, out);
    } catch (const pt::ptree_error&) {
        return false;
    }
    return true;
}

bool read_xml_tree(const std::string& text, pt::ptree& out) {
    if (!is_xml(text) || !within_bounds(text, false)) {
        return false;
    }
    try {
        std::istringstream in(text);
        // Without no_comments, a comment ahead of the root element would become the tree's first
        // child, and parse_xml_message would take it for the message type.
        pt::read_xml(in, out, pt::xml_parser::no_comments);
    } catch (const pt::ptree_error&) {
        return false;
    }
    return true;
}

} // namespace detail

const std::string& raw_request() {
    static const std::string text = std::string(Default::XMLPreamble) +
                                    "<configurable source=\"raw\" version=\"" + Public::Version +
                                    "\"><raw/></configurable>";
    return text;
}

std::string to_string(Command command) {
    const auto index = static_cast<std::size_t>(command);
    // A value outside the enum gives an empty name instead of reading past the table.
    return index < kCommandNames.size() ? kCommandNames[index] : std::string();
}

std::string to_string(State state) {
    const auto index = static_cast<std::size_t>(state);
    return index < kStateNames.size() ? kStateNames[index] : std::string();
}

bool construct_json_message(const std::string& type, const std::string& name, const entries& values,
                            std::string& out) {
    format::json_scope_object object;
    for (const auto& [key, value] : values) {
        // Entries named type or name are dropped because the parameters supply both; otherwise the
        // object would be given the same key twice.
        if (key != Attribute::Type && key != Attribute::Name) {
            object << format::basic_json_nvp<std::string>(key, value);
        }
    }
    object << format::basic_json_nvp<std::string>(Attribute::Type, type);
    object << format::basic_json_nvp<std::string>(Attribute::Name, name);
    out = object.to_string();
    return !out.empty();
}

bool construct_xml_message(const std::string& type, const std::string& name, const entries& values,
                           std::string& out) {
    // The writer puts element and attribute names into the text as they are, so a name with a
    // space or an angle bracket would break the document.
    if (!is_xml_name(type)) {
        return false;
    }
    pt::ptree attributes;
    for (const auto& [key, value] : values) {
        if (!is_xml_name(key)) {
            return false;
        }
        set_attribute(attributes, key, format::xml_safe_text(value));
    }
    // Set after the entries, so the parameter wins over an entry called name. An entry called type
    // isn't special here and becomes an ordinary attribute, unlike in the JSON form.
    set_attribute(attributes, Attribute::Name, format::xml_safe_text(name));

    pt::ptree element;
    element.push_back({kXmlAttributes, std::move(attributes)});
    pt::ptree root;
    root.push_back({type, std::move(element)});
    try {
        std::ostringstream stream;
        // An indent of 0 keeps the elements free of padding and line breaks.
        pt::write_xml(stream, root, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
        if (!stream) {
            return false;
        }
        out = stream.str();
    } catch (const pt::ptree_error&) {
        return false;
    }
    return !out.empty();
}

namespace {

using builder = bool (*)(const std::string&, const std::string&, const entries&, std::string&);

// The builder's text, or the empty text when it failed.
std::string built(builder build, const std::string& type, const std::string& name,
                  const entries& values) {
    // Callers of the construct functions without an out parameter therefore recognise failure by
    // an empty text.
    std::string out;
    return build(type, name, values, out) ? out : std::string();
}

} // namespace

std::string construct_command_json(Command command, const entries& values) {
    return built(construct_json_message, Element::Command, to_string(command), values);
}

std::string construct_command_xml(Command command, const entries& values) {
    return built(construct_xml_message, Element::Command, to_string(command), values);
}

std::string construct_state_json(State state, const entries& values) {
    return built(construct_json_message, Element::State, to_string(state), values);
}

std::string construct_state_xml(State state, const entries& values) {
    return built(construct_xml_message, Element::State, to_string(state), values);
}

std::string construct_command(Command command, bool json, const entries& values) {
    return json ? construct_command_json(command, values) : construct_command_xml(command, values);
}

std::string construct_state(State state, bool json, const entries& values) {
    return json ? construct_state_json(state, values) : construct_state_xml(state, values);
}

bool is_xml(const std::string& text) {
    // The marker must stand at the very start; anything ahead of it makes this false.
    return !text.empty() && text.compare(0, std::strlen(Default::XMLMagic), Default::XMLMagic) == 0;
}

bool is_json(const std::string& text) {
    if (text.empty() || text.front() != '{') {
        return false;
    }
    if (text.back() == '}') {
        return true;
    }
    const std::locale locale;
    // Trailing whitespace, such as a final line break, is tolerated, while leading whitespace
    // isn't. A lone opening brace stops the loop with end at 1 and yields false.
    std::size_t end = text.size();
    while (end > 0 && std::isspace(text[end - 1], locale)) {
        --end;
    }
    return end > 0 && text[end - 1] == '}';
}

bool parse_json_message(const std::string& text, std::string& type, entries& values) {
    type.clear();
    values.clear();
    pt::ptree tree;
    if (!detail::read_json_tree(text, tree) || tree.empty()) {
        return false;
    }
    // Only the top level is read. A nested object or array leaves an entry with empty text,
    // numbers and booleans arrive as their text, and a repeated key keeps its last value.
    for (const auto& [key, child] : tree) {
        if (key == Attribute::Type) {
            type = child.data();
        } else {
            values[key] = child.data();
        }
    }
    return !type.empty();
}

bool parse_xml_message(const std::string& text, std::string& type, entries& values) {
    type.clear();
    values.clear();
    pt::ptree tree;
    if (!detail::read_xml_tree(text, tree) || tree.empty()) {
        return false;
    }
    // Takes the first root element and stops: its tag is the type and its attributes are the
    // values, while its text and children are ignored.
    for (const auto& [key, child] : tree) {
        if (key == kXmlAttributes) {
            continue;
        }
        type = key;
        if (const auto attributes = child.get_child_optional(kXmlAttributes)) {
            for (const auto& [name, value] : *attributes) {
                values[name] = value.data();
            }
        }
        break;
    }
    // Some units put the version of their greeting on an "error" element beside it.
    if (type == Element::Service && values.find(Attribute::Version) == values.end()) {
        const auto version = tree.get_optional<std::string>(
            pt::ptree::path_type("error/" + kXmlAttributes + "/" + Attribute::Version, '/'));
        if (version) {
            values[Attribute::Version] = *version;
        }
    }
    return !type.empty();
}

bool parse_message(const std::string& text, std::string& type, entries& values) {
    // Text that is neither form returns false with type and values untouched, whereas a failed
    // parse has already cleared them.
    if (is_json(text) && parse_json_message(text, type, values)) {
        return true;
    }
    if (is_xml(text)) {
        return parse_xml_message(text, type, values);
    }
    return false;
}

namespace {

// values is filled before the type and name are compared, so on false it may hold another
// message's entries.
bool message_match(const std::string& text, const std::string& type, const std::string& name,
                   entries& values) {
    std::string found;
    if (!parse_message(text, found, values) || found != type) {
        return false;
    }
    const auto it = values.find(Attribute::Name);
    return it != values.end() && it->second == name;
}

} // namespace

bool command_match(const std::string& text, Command command, entries& values) {
    return message_match(text, Element::Command, to_string(command), values);
}

bool command_match(const std::string& text, Command command) {
    entries scratch;
    return command_match(text, command, scratch);
}

bool state_match(const std::string& text, State state, entries& values) {
    return message_match(text, Element::State, to_string(state), values);
}

bool state_match(const std::string& text, State state) {
    entries scratch;
    return state_match(text, state, scratch);
}

// The result none covers unreadable text, another type, a missing name and an unknown name; after
// an unknown name, values still holds the entries.
Command parse_command(const std::string& text, entries& values) {
    std::string type;
    if (!parse_message(text, type, values) || type != Element::Command) {
        return Command::none;
    }
    const auto name = values.find(Attribute::Name);
    if (name == values.end()) {
        return Command::none;
    }
    // The bound leaves out the final name, none, which the return after the loop covers. For pose
    // the match is at index 2, which casts back to Command::pose.
    for (std::size_t i = 0; i + 1 < kCommandNames.size(); ++i) {
        if (name->second == kCommandNames[i]) {
            return static_cast<Command>(i);
        }
    }
    return Command::none;
}

} // namespace QTX::veltra::bus_protocol
