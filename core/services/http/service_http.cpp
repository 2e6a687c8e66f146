#include "services/http/service_http.hpp"

#include "configuration/path_search.hpp"
#include "foundation/path_time_text.hpp"
#include "lua/lua_state.hpp"
#include "net/http/http_server.hpp"
#include "net/http/mime_types.hpp"
#include "services/common/peer_user_settings.hpp"
#include "services/http/service_http_route.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <system_error>

namespace QTX::veltra {

namespace fs = std::filesystem;
using http::HandlerData;
using http::server::header;

namespace {

constexpr const char* kIndexFile = "index.html";

// The type the found file's extension names, where it names one.
void set_content_type(HandlerData& data, const fs::path& found) {
    if (std::string extension; path_search::get_extension(found, extension)) {
        if (auto type = http::server::mime_types::extension_to_type(extension); !type.empty()) {
            data.content_type = std::move(type);
        }
    }
}

boost::asio::io_context& context_of(const boost::asio::any_io_executor& executor) {
    const auto* target = executor.target<boost::asio::io_context::executor_type>();
    if (target == nullptr) {
        throw std::invalid_argument("the HTTP service needs an io_context executor");
    }
    return target->context();
}

} // namespace

http_service::http_service(boost::asio::any_io_executor executor, std::shared_ptr<shared_data> hub,
                           std::shared_ptr<lua_state> lua, const std::string& address,
                           unsigned short port)
    : hub_(std::move(hub)), lua_(std::move(lua)), index_files_{kIndexFile},
      log_limit_(std::make_shared<held_back_lines>(executor)) {
    if (!hub_ || !lua_) {
        throw std::invalid_argument("the HTTP service needs the hub and the Lua state");
    }
    server_ = std::make_shared<http::server::server>(context_of(executor), address, port,
                                                     ServerName, http::Server::NoFile);
    // The routes reach the service through a cell the destructor empties, so a request still
    // queued on the loop after the service is gone finds nothing to call.
    auto self = alive_;
    const auto route = [self](int (http_service::*handler)(HandlerData&)) {
        return [self, handler](HandlerData& data) { return *self ? ((**self).*handler)(data) : 0; };
    };
    server_->add_handler("GET", "", route(&http_service::handler_get));
    server_->add_handler("POST", "html", route(&http_service::handler_post_file));
    server_->add_handler("POST", "jsonrpc", route(&http_service::handler_post_jsonrpc));
    server_->add_handler("POST", "console", route(&http_service::handler_post_console));
    server_->add_handler("OPTIONS", "", route(&http_service::handler_options));

    hosts_ = host_policy_from_settings(*hub_);
    users_ = peer_user_policy_from_settings(*hub_);
    server_->set_host_policy(hosts_);
    const auto search = hub_->get_search_path();
    if (!search.empty()) {
        document_root_ = to_string(search.front());
    }
}

http_service::~http_service() {
    *alive_ = nullptr;
    try {
        server_->stop();
    } catch (const std::exception&) {
        // Closing a listener that is already gone; nothing is left to release.
    }
}

void http_service::start() {
    server_->start();
}

void http_service::stop() {
    lua_->interrupt().request();
    server_->stop();
    log_limit_->flush();
}

std::string http_service::run_chunk(std::string_view chunk, const std::string& name, bool compiled,
                                    const HandlerData& data) {
    const detail::chunk_interrupt::scope watched(
        lua_->native(), lua_->interrupt(),
        data.client_gone != nullptr ? *data.client_gone : std::function<bool()>());
    // Only a page this process compiled may be binary; everything from outside loads as text.
    return lua_->command_line(chunk, name,
                              compiled ? lua_chunk_mode::text_or_binary : lua_chunk_mode::text);
}

int http_service::handler_get(HandlerData& data) {
    if (data.params.contains("configuration")) {
        // A named converter runs Lua.
        if (!script_request_allowed(data) ||
            (!data.params.at("configuration").empty() && !peer_served(data))) {
            return http_route::refuse_cross_origin(data);
        }
        if (!run_converter(data)) {
            return -1;
        }
        if (!data.content.empty()) {
            return process_response(data);
        }
        if (!hub_->get_configuration_string(data.content, true, data.params.contains("key"))) {
            data.content.clear();
        }
        data.no_store = true;
        return process_response(data);
    }
    if (const auto scene = data.params.find("scene"); scene != data.params.end()) {
        return serve_scene(data, scene->second);
    }

    // A name ending in "/" names a folder, as the system reads it: no file is found by it.
    const std::string relative = data.path.substr(1) + (data.path.ends_with('/') ? "." : "");
    // Held from here to the reply: what is judged below is what is read.
    auto found = hub_->hold_file(relative);
    bool folder = false;
    if (!found) {
        if (!data.params.contains("noindex")) {
            found = hub_->hold_file(relative, index_files_);
        }
        if (!found) {
            found = hub_->hold_folder(relative);
            if (!found) {
                return not_found(data);
            }
            folder = true;
        }
        // A folder's index page or listing is reached by its name with a "/".
        if (!data.path.ends_with('/')) {
            data.location = http_route::encode_path(data.path + "/");
        }
    }
    data.resolved = found->path.string();
    // A Lua page asks for the peer's user itself, and for more.
    const bool lua_page = !folder && data.location.empty() && found->path.extension() == ".lua";
    if (!lua_page && !found_served(data, *found)) {
        return http_route::refuse_cross_origin(data);
    }
    if (!data.location.empty()) {
        return 1;
    }
    if (folder) {
        if (directory_listing(*found, data.path, data.params.contains("json"), data.content)) {
            data.no_store = true;
            data.content_type = data.params.contains("json") ? JSONMimeType : HTMLMimeType;
        }
        return data.content.empty() ? 0 : process_response(data);
    }
    set_content_type(data, found->path);
    return lua_page ? handler_get_lua(data, *found) : handler_get_file(data, *found);
}

// A configuration found by name for the web interface's scene view; the name stays below the
// search folders.
int http_service::serve_scene(HandlerData& data, const std::string& name) {
    if (!http_route::is_relative_name(name)) {
        return -1;
    }
    const auto found = hub_->hold_config_file(name);
    if (!found) {
        return not_found(data);
    }
    data.resolved = found->path.string();
    if (!found_served(data, *found)) {
        return http_route::refuse_cross_origin(data);
    }
    set_content_type(data, found->path);
    return handler_get_file(data, *found);
}

// A preflight is answered for the unit's own origins and listed ones only, whatever it asks:
// no other site may read a reply of this unit.
int http_service::handler_options(HandlerData& data) {
    if (http_route::header_value(data.headers, "Origin") == nullptr) {
        return -1;
    }
    if (!script_request_allowed(data)) {
        return http_route::refuse_cross_origin(data);
    }
    data.content_type = "text/plain";
    data.reply_headers.push_back(header{"Access-Control-Allow-Methods", "POST, GET, OPTIONS"});
    data.reply_headers.push_back(header{"Access-Control-Allow-Headers", "Accept, Content-Type"});
    return 1;
}

bool http_service::script_request_allowed(HandlerData& data) const {
    const std::string* origin = http_route::header_value(data.headers, "Origin");
    // A listed origin is another site's by definition; only it may come from another site.
    const bool listed = origin != nullptr && data.origin_allowed && hosts_.origin_listed(*origin);
    if (!listed && !http_route::from_own_page_or_program(data.headers)) {
        return false;
    }
    if (origin == nullptr) {
        return true;
    }
    if (!data.origin_allowed) {
        return false;
    }
    if (!data.cross_origin) {
        data.cross_origin = true;
        data.reply_headers.push_back(header{"Access-Control-Allow-Origin", *origin});
        data.reply_headers.push_back(header{"Vary", "Origin"});
    }
    return true;
}

bool http_service::peer_served(const HandlerData& data) const {
    return data.peer == nullptr || !*data.peer || users_.allows((*data.peer)());
}

bool http_service::lua_request_allowed(HandlerData& data) const {
    return script_request_allowed(data) && peer_served(data);
}

int http_service::not_found(HandlerData& data) const {
    return peer_served(data) ? 0 : http_route::refuse_cross_origin(data);
}

bool http_service::found_served(const HandlerData& data, const held_lookup& found) const {
    return !found.facts.in_first_root || peer_served(data);
}

} // namespace QTX::veltra
