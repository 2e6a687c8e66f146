#include "configuration/path_search.hpp"
#include "configuration/tree_depth.hpp"
#include "foundation/log_line.hpp"
#include "foundation/ptree_parse.hpp"
#include "lua/lua_state.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_data.hpp"

#include <array>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <sys/stat.h>

// The open command: a document of any supported kind, told apart by its content, goes to the load
// command of its type.
namespace QTX::veltra {

using command::call_text;
using command::holds;
using command::quote_text;
using command::refuse;
using severity = QTX::log::log_entry::severity;

namespace {

namespace pt = boost::property_tree;

constexpr std::string_view kXmlMagic = "<?xml";

using load_command = bool (manager::*)(const std::string&);

struct document_kind {
    std::string_view type;
    load_command load;
};

constexpr std::array<document_kind, 7> kDocumentKinds{{
    {"node", &manager::command_load_configuration},
    {"configuration_node_list", &manager::command_load_configuration},
    {"take", &manager::command_load_take},
    {"geocode", &manager::command_load_location},
    {"location_list", &manager::command_load_location},
    {"ractor", &manager::command_load_ractor},
    {"ractor_list", &manager::command_load_ractor},
}};

// The document's type: the top-level "type" of a JSON object, the first top-level element of XML.
// False for a text that does not parse or parses to nothing. A JSON text may nest as deep as a
// configuration may; the load command of each kind refuses what is too deep for it.
bool document_type(const std::string& text, bool xml, std::string& type) {
    const bool shallow = xml ? xml_nesting_within(text, max_ptree_nesting)
                             : json_nesting_within(text, max_json_nesting);
    if (!shallow) {
        return false;
    }
    pt::ptree tree;
    try {
        std::istringstream in(text);
        if (xml) {
            pt::read_xml(in, tree, pt::xml_parser::no_comments);
        } else {
            pt::read_json(in, tree);
        }
    } catch (const pt::ptree_error&) {
        return false;
    }
    if (tree.empty()) {
        return false;
    }
    type = xml ? tree.front().first : tree.get<std::string>("type", "");
    return true;
}

bool is_empty_file(const shared_data& hub, const std::string& path) {
    const auto found = hub.hold_file(path);
    return found && found->held.facts && S_ISREG(found->held.facts->st_mode) &&
           found->held.facts->st_size == 0;
}

} // namespace

bool manager::command_open(const std::string& path) {
    const std::string call = call_text("open", {path});
    if (!command_file_exists(path)) {
        refuse(call, holds(call_text("file_exists", {path})));
        return false;
    }
    if (command_is_connected(command::all_nodes)) {
        refuse(call, holds(call_text("is_connected", {}), false));
        return false;
    }
    if (command_connected() != nullptr) {
        refuse(call, call_text("connected", {}) + " == nil");
        return false;
    }
    std::string text;
    // An empty file reads as no text, which no kind accepts; it is reported as unsupported.
    if (!is_empty_file(*hub, path) && !read_along_search_path(path, text)) {
        return false;
    }
    const bool xml = text.starts_with(kXmlMagic);
    if (xml || text.starts_with('{')) {
        std::string type;
        if (!document_type(text, xml, type)) {
            return false;
        }
        if (type.empty()) {
            log::log_line(severity::warn, "unsupported file format, ", quote_text(path));
            return false;
        }
        for (const document_kind& kind : kDocumentKinds) {
            if (kind.type == type) {
                return (this->*kind.load)(path);
            }
        }
        log::log_line(severity::warn, "unsupported ", xml ? "XML" : "JSON", " file format, ",
                      quote_text(path));
        return false;
    }
    if (lua->is_chunk(text)) {
        return command_load_script(path);
    }
    log::log_line(severity::warn, "unsupported file format, ", quote_text(path));
    return false;
}

} // namespace QTX::veltra
