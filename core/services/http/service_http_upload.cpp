#include "configuration/path_search.hpp"
#include "configuration/tree_depth.hpp"
#include "foundation/default.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/ptree_parse.hpp"
#include "foundation/whole_file.hpp"
#include "lua/lua_state.hpp"
#include "services/http/service_http.hpp"
#include "services/http/service_http_route.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/info/take_info.hpp"

#include <algorithm>
#include <array>

namespace QTX::veltra {

namespace fs = std::filesystem;
using http::HandlerData;

namespace {

// Where an accepted document waits for the open command.
constexpr const char* kUploadName = "default/monitor.tmp";
constexpr std::string_view kTakeType = "take";
// The kinds the open command can open, besides takes.
constexpr std::array<std::string_view, 6> kStoredTypes{
    "configuration_node_list", "geocode", "location_list", "node", "ractor", "ractor_list"};

// The document's type: the first top-level element of XML, the top-level "type" of a JSON
// object; empty for anything else or a document that does not parse. A JSON text may nest as deep
// as a configuration may, as the open command takes it; each kind's load refuses what is too deep
// for it.
std::string document_type(const std::string& body) {
    const bool xml = body.starts_with(Default::XMLMagic);
    if (!xml && !(body.front() == '{' && body.back() == '}')) {
        return {};
    }
    boost::property_tree::ptree tree;
    bool is_xml = false;
    if (parse_ptree(body, tree, is_xml, xml ? max_ptree_nesting : max_json_nesting) !=
        ptree_parse_result::parsed) {
        return {};
    }
    if (is_xml) {
        return tree.front().first;
    }
    return tree.get<std::string>("type", "");
}

} // namespace

int http_service::handler_post_file(HandlerData& data) {
    // What is stored here is opened, and a chunk run, when the service is next asked to open a
    // file: only those who may run Lua may store it.
    if (!lua_request_allowed(data)) {
        return http_route::refuse_cross_origin(data);
    }
    if (data.body.empty()) {
        return -1;
    }
    const std::string type = document_type(data.body);
    if (type == kTakeType) {
        take::info info;
        fs::path relative;
        if (!info.load_string(data.body) ||
            !hub_->file_relative(to_string(info.working / info.info_path), relative) ||
            relative.empty()) {
            return -1;
        }
        data.content = to_string(relative);
    } else {
        const bool known = type.empty() ? lua_->is_chunk(data.body, lua_chunk_mode::text)
                                        : std::find(kStoredTypes.begin(), kStoredTypes.end(),
                                                    type) != kStoredTypes.end();
        if (!known) {
            return -1;
        }
        // Written in the folder the lookup holds, through a temporary file renamed over the name
        // there: nothing put at the name or on the way to it since is followed.
        std::string extension;
        std::string why;
        const auto target = hub_->hold_path(kUploadName, true, extension);
        if (!target || !string_to_file(target->held, data.body, why)) {
            return -1;
        }
        data.content = kUploadName;
    }
    data.content_type = "text/plain";
    data.no_store = true;
    return 2;
}

} // namespace QTX::veltra
