#pragma once

#include "foundation/whole_file.hpp"
#include "net/http/handler_data.hpp"
#include "net/http/server.hpp"
#include "net/wire/net_service.hpp"
#include "net/wire/peer_user_policy.hpp"
#include "services/common/held_back_lines.hpp"
#include "services/common/host_policy_settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace QTX::veltra {

class lua_state;
class shared_data;
struct held_lookup;

// The "Server" header of every reply.
inline constexpr const char* ServerName = "Veltra/4.2.0";
inline constexpr const char* HTMLMimeType = "text/html";
inline constexpr const char* JSONMimeType = "application/json";

// The web interface and web entry points of a unit: files found on the search path (kept with a
// ready gzip copy), folder listings, Lua pages, the configuration documents, the JSON-RPC bridge,
// console requests and document uploads. Runs on the control services' loop, the core thread,
// where all Lua runs: the cache and the handlers need no lock.
class http_service final : public io::net_service {
public:
    // Replies up to this size are cached, the plain body and the gzip copy alike.
    static constexpr std::size_t kMaxCachedSize = 10485760;
    // The settings that list the origins of other sites that may call the service, and the
    // further names of the unit a Host may carry (host_policy_settings.hpp); read at
    // construction.
    static constexpr const char* kAllowOriginSetting = veltra::kAllowOriginSetting;
    static constexpr const char* kAllowHostSetting = veltra::kAllowHostSetting;

    // Bodies are shared with the replies that send them, never copied per reply.
    struct response_content {
        std::filesystem::file_time_type last_write_time = std::filesystem::file_time_type::min();
        // The file it was read from: a file put at the name since is read anew, however old.
        file_identity identity;
        std::string content_type;
        std::shared_ptr<const std::string> content = std::make_shared<const std::string>();
        std::shared_ptr<const std::string> content_gzip = std::make_shared<const std::string>();
        // The content is a Lua page this process compiled itself, the only binary chunk that may
        // run here; it is never sent as a file.
        bool compiled = false;
    };

    // Listens at once on the address (empty for every IPv4 interface) and the port; throws when
    // it cannot.
    http_service(boost::asio::any_io_executor executor, std::shared_ptr<shared_data> hub,
                 std::shared_ptr<lua_state> lua, const std::string& address, unsigned short port);
    ~http_service() override;

    void start() override;
    void stop() override;

    unsigned short port() const { return server_->port(); }
    const std::string& document_root() const { return document_root_; }

    int handler_get(http::HandlerData& data);
    int handler_options(http::HandlerData& data);
    // The file a lookup found and holds, read (or sent) through the descriptor the lookup
    // judged: a file put at its name since is never read. data.resolved is its name.
    int handler_get_file(http::HandlerData& data, const held_lookup& found);
    // A file the cache will not keep, sent in pieces from the open file as the client takes
    // them.
    int handler_get_file_in_pieces(http::HandlerData& data,
                                   std::shared_ptr<http::server::file_body> body);
    int handler_get_lua(http::HandlerData& data, const held_lookup& found);
    int handler_post_jsonrpc(http::HandlerData& data);
    int handler_post_console(http::HandlerData& data);
    int handler_post_file(http::HandlerData& data);

    // The reply of a route that filled data.content; what was read from a file the lookup
    // `read_from` found is kept in the cache when it may be.
    int process_response(http::HandlerData& data, const held_lookup* read_from = nullptr);
    bool is_cacheable(const http::HandlerData& data) const;
    // The entry stored under the key unless the file a lookup found there now is another one or
    // changed since; valid until the next insert.
    const response_content* cache_find(const std::string& key, const held_lookup& found) const;
    // Stores the entry as read from the file the lookup found.
    bool cache_insert(const std::string& key, response_content entry, const held_lookup& found);
    // The found file's content (from the cache unless bypassed), read through its descriptor.
    bool file_to_string(const http::HandlerData& data, const held_lookup& found, std::string& out,
                        bool bypass_cache);
    // A folder's entries as HTML or JSON, read from the folder the lookup holds; `shown` names
    // it in the page's title, as the client asked for it (a path below the search folders,
    // never the machine's own).
    bool directory_listing(const held_lookup& folder, const std::string& shown, bool as_json,
                           std::string& out);

private:
    // The converter query: fills content from "api/node_to_<format>.lua" when that runs; false
    // when the format name is refused.
    bool run_converter(http::HandlerData& data);
    int serve_scene(http::HandlerData& data, const std::string& name);
    bool under_document_root(const std::string& name) const;
    // Runs one chunk in the manager's state for the request's client, interruptible by a quit
    // and ended once the client has left: nobody would take what it makes.
    std::string run_chunk(std::string_view chunk, const std::string& name, bool compiled,
                          const http::HandlerData& data);
    // The request may run Lua or store a document: it names no foreign origin (only the unit's
    // own or a listed one), and a browser did not make it for a page of another site or another
    // port of this host (Sec-Fetch-Site), unless that page's origin is listed. On success the
    // reply names the request's origin, if any.
    bool script_request_allowed(http::HandlerData& data) const;
    // The client may have Lua run as the service's user: from another machine, or a program of
    // this one whose user the service serves (its own, root, listed ones).
    bool peer_served(const http::HandlerData& data) const;
    // Both of the above: what a route that runs Lua asks first.
    bool lua_request_allowed(http::HandlerData& data) const;
    // The client may have what a request found: anything in the data folder (takes, exports,
    // documents, their listings) goes to those who may run Lua only, the installation's own
    // files to everyone. Whether it lies there is judged on what the lookup holds (reached from
    // the data folder, or lying in it), the very object then read; the peer's user is looked up
    // for the data folder's objects alone.
    bool found_served(const http::HandlerData& data, const held_lookup& found) const;
    // The reply to a name found nowhere: 404 to those users, 403 to others. Every name may lie in
    // the data folder, and take folders are named by day and number: a 404 that told others which
    // are missing would hand them the take tree's listing one guess at a time.
    int not_found(http::HandlerData& data) const;

    // The routes' way to the service; emptied when the service goes.
    std::shared_ptr<http_service*> alive_ = std::make_shared<http_service*>(this);
    std::shared_ptr<shared_data> hub_;
    std::shared_ptr<lua_state> lua_;
    std::shared_ptr<http::server::server> server_;
    io::host_policy hosts_;
    io::peer_user_policy users_;
    std::vector<std::filesystem::path> index_files_;
    std::string document_root_;
    boost::unordered_flat_map<std::string, response_content> cache_;
    // The lines requests cause; the routes run on the service's loop only, so no lock.
    std::shared_ptr<held_back_lines> log_limit_;
};

// A text made safe inside a double-quoted Lua or JSON string: bytes outside printable ASCII
// removed, backslashes and double quotes escaped.
std::string escape_quote_string(std::string_view text);

} // namespace QTX::veltra
