/*
 * Runs Lua on behalf of HTTP requests: script pages, converters that rewrite a reply, and console
 * input. The three paths end in run_chunk, whose reply is one status byte followed by the output
 * or error text, so callers look at the first byte and take the rest from position 1. Script pages
 * also pass through the response cache, which can hold their bytecode. The replies are marked
 * no_store, as they are computed for the request at hand.
 */
#include "lua/lua_state.hpp"
#include "services/http/service_http.hpp"
#include "services/http/service_http_private.hpp"
#include "services/http/service_http_route.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <cstdio>

namespace QTX::veltra {

using http::HandlerData;

namespace {

constexpr const char* kChunkName = "http";

// Bytes above 0x7e fail whether char is signed or not: as signed they are negative and fall below
// 0x20.
bool is_printable(char c) {
    return c >= 0x20 && c <= 0x7e;
}

// Dropped bytes leave no gap: "a", a tab and "b" become "ab".
std::string printable_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (is_printable(c)) {
            out.push_back(c);
        }
    }
    return out;
}

// A single-quoted Lua literal that holds the bytes exactly.
void append_lua_literal(std::string& out, std::string_view text) {
    out.push_back('\'');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7f) {
            char code[5];
            // Three digits, always, so that a digit following in the text is not read as part of
            // the escape: a newline before "1" gives \0101, which Lua reads as byte 10 and then
            // "1". The buffer holds the backslash, three digits and the terminator.
            std::snprintf(code, sizeof code, "\\%03u", static_cast<unsigned>(byte));
            out += code;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
}

// The table is a local at the head of the page's own chunk, so it lasts for that run only.
// Parameters a=1 and b=2 give: local HTTP_REQUEST = {['a'] = '1', ['b'] = '2'}.
std::string request_table(const HandlerData::string_map& params) {
    std::string out = "local HTTP_REQUEST = {";
    bool first = true;
    for (const auto& [key, value] : params) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out.push_back('[');
        append_lua_literal(out, key);
        out += "] = ";
        append_lua_literal(out, value);
    }
    out += "}\n";
    return out;
}

// True for an empty name too; run_converter deals with that case before it asks.
bool is_converter_name(std::string_view name) {
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

} // namespace

// Keeps printable ASCII only and puts a backslash before each quote and backslash. Those two
// escapes mean the same in JSON and in a double-quoted Lua string, so the result fits either. The
// surrounding quotes are the caller's to add.
std::string escape_quote_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!is_printable(c)) {
            continue;
        }
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

int http_service::handler_get_lua(HandlerData& data, const held_lookup& found) {
    // The start-up script is never run, nor served.
    if (http_private::is_private_name(data.resolved)) {
        return 0;
    }
    if (!lua_request_allowed(data)) {
        return http_route::refuse_cross_origin(data);
    }
    std::string source;
    bool compiled = false;
    // With parameters the source begins with a table of their values, so its bytecode would fit
    // that one request; such requests neither read nor fill the cache.
    if (data.params.empty()) {
        if (const response_content* entry = cache_find(data.resolved, found);
            entry != nullptr && entry->compiled) {
            source = *entry->content;
            compiled = true;
        }
    }
    if (!compiled) {
        if (!file_to_string(data, found, source, false)) {
            return 0;
        }
        if (!data.params.empty()) {
            source.insert(0, request_table(data.params));
        } else {
            // Declared even without parameters, so the page sees a local nil and not some global
            // of the same name.
            source.insert(0, "local HTTP_REQUEST = nil\n");
            // Kept compiled, so the next request without parameters skips the compiler (pages
            // under the document root are not kept and compile every time).
            if (std::string bytecode = lua_->compile_chunk(source); !bytecode.empty()) {
                // From here source holds bytecode, and the compiled flag tells run_chunk so. If
                // compiling yields nothing, the plain text is run instead and nothing is cached.
                source = std::move(bytecode);
                compiled = true;
                response_content entry;
                entry.content = std::make_shared<const std::string>(source);
                entry.compiled = true;
                cache_insert(data.resolved, std::move(entry), found);
            }
        }
    }
    const std::string reply = run_chunk(source, data.path, compiled, data);
    // A reply of one byte is a status without output, so there is no page to send.
    if (reply.size() < 2) {
        return -1;
    }
    // A Lua error message becomes the page, like any other output.
    data.content.assign(reply, 1);
    data.no_store = true;
    return process_response(data);
}

// False is returned only for a name with characters that are not allowed. An empty name, a missing
// script or a failed run returns true and leaves the content as it was. The "configuration"
// parameter must be present, as at() is used without a check.
bool http_service::run_converter(HandlerData& data) {
    const std::string& format = data.params.at("configuration");
    if (format.empty()) {
        return true;
    }
    // Letters, digits and underscores cannot form a slash or a dot, so the name stays one part of
    // a file name under api: "xml" leads to api/node_to_xml.lua.
    if (!is_converter_name(format)) {
        return false;
    }
    std::string script;
    if (!hub_->uri_to_string("api/node_to_" + format + ".lua", script)) {
        return true;
    }
    const std::string reply = run_chunk(script, kChunkName, false, data);
    if (!reply.empty() && reply.front() == lua_state::status_done) {
        data.content.assign(reply, 1);
        data.no_store = true;
    }
    return true;
}

int http_service::handler_post_console(HandlerData& data) {
    if (!lua_request_allowed(data)) {
        return http_route::refuse_cross_origin(data);
    }
    const std::string chunk = printable_only(boost::algorithm::trim_copy(data.body));
    const std::string reply = run_chunk(chunk, kChunkName, false, data);
    if (reply.empty()) {
        return -1;
    }
    // A chunk that fails still gets a normal reply: its error text is the result, and the status
    // byte, written as a number, tells the client which it was.
    data.content = "{\"result\":\"" + escape_quote_string(std::string_view(reply).substr(1)) +
                   "\",\"code\":" + std::to_string(static_cast<int>(reply.front())) + "}";
    data.no_store = true;
    data.content_type = JSONMimeType;
    return 2;
}

} // namespace QTX::veltra
