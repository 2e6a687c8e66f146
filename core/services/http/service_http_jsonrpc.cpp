/*
 * Answers JSON-RPC 2.0 calls posted over HTTP by turning them into a Lua call. The body is parsed
 * and checked, method and params are written out as the text of a chunk that calls
 * node.json.command_to_jsonrpc, and the chunk's reply is wrapped as a result or an error. Once a
 * request is admitted, failures are reported inside the JSON body, so the handler returns the same
 * code for them as for success.
 */
#include "services/http/service_http_jsonrpc.hpp"

#include "foundation/utf8.hpp"
#include "lua/lua_state.hpp"
#include "services/http/service_http.hpp"
#include "services/http/service_http_route.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <cmath>
#include <cstdio>
#include <json.h>
#include <memory>

namespace QTX::veltra {

using http::HandlerData;

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kInvalidParams = -32602;
constexpr int kServerError = -32000;
// Codes below this one are the protocol's own: their replies carry a null id.
constexpr int kLowestServerCode = -32099;

struct json_deleter {
    void operator()(json_value* value) const { json_value_free(value); }
};
using parsed_json = std::unique_ptr<json_value, json_deleter>;

// Empty text gives null without a call to json_parse, the same as text that does not parse, so
// callers test one pointer. The tree is freed with the returned object.
parsed_json parse(std::string_view text) {
    return parsed_json(text.empty() ? nullptr : json_parse(text.data(), text.size()));
}

// The length comes from the parser, so a NUL inside the string does not cut it short. The view
// points into the parsed tree and must not outlive it.
std::string_view text_of(const json_value& value) {
    return {value.u.string.ptr, value.u.string.length};
}

// Parse error (-32700) and Invalid params (-32602) lie below -32099 and get a null id whatever the
// request sent; -32000, and the 0 that result_reply passes, keep the request's id. An empty id
// adds no member.
void append_id(std::string& out, int code, const std::string& id) {
    if (code < kLowestServerCode) {
        out += ", \"id\": null";
    } else if (!id.empty()) {
        out += ", \"id\": \"" + escape_quote_string(id) + "\"";
    }
}

// The message is copied in as it stands, so callers pass fixed text or text that went through
// escape_quote_string.
std::string error_reply(int code, std::string_view message, const std::string& id) {
    std::string out = "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": " + std::to_string(code) +
                      ", \"message\": \"";
    out.append(message);
    out += "\"}";
    append_id(out, code, id);
    out += "}";
    return out;
}

// The result goes in as raw JSON, without quotes, so it must already be known to parse.
std::string result_reply(std::string_view result, const std::string& id) {
    std::string out = "{\"jsonrpc\": \"2.0\", \"result\": ";
    out.append(result);
    append_id(out, 0, id);
    out += "}";
    return out;
}

// Ill-formed UTF-8 becomes U+FFFD; outside strings JSON has no bytes above 0x7f to spoil.
std::string well_formed_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto step = format::utf8_next(text);
        if (step.valid) {
            out.append(text.substr(0, step.length));
        } else {
            out.append(format::utf8_replacement);
        }
        text.remove_prefix(step.length);
    }
    return out;
}

// The reply to a request that reached Lua: the bridge's result, which must be one JSON value,
// or its error.
std::string lua_reply(const std::string& reply, const std::string& id) {
    if (reply.empty()) {
        return error_reply(kServerError, "Server error", id);
    }
    if (reply.front() != lua_state::status_done) {
        // The first byte is the status, the rest the message. Escaping drops unprintable bytes, so
        // even a message that had bytes can end up empty, and the fixed text then stands in.
        const std::string message = escape_quote_string(std::string_view(reply).substr(1));
        return error_reply(kServerError, message.empty() ? "Server error" : message, id);
    }
    // Trimming and UTF-8 repair come before the parse, so the text that is checked is exactly the
    // text that is sent.
    const std::string result =
        well_formed_utf8(boost::algorithm::trim_copy(std::string_view(reply).substr(1)));
    // A result that is no JSON value would make the whole reply unreadable.
    if (!parse(result)) {
        return error_reply(kServerError, "Server error", id);
    }
    return result_reply(result, id);
}

} // namespace

// On false, out is left untouched.
bool json_value_to_lua(const json_value& value, std::string& out) {
    switch (value.type) {
    case json_integer:
        out = std::to_string(value.u.integer);
        return true;
    case json_double: {
        const double number = value.u.dbl;
        // Lua has no literal for these; the expressions give the same values.
        if (std::isnan(number)) {
            out = "(0/0)";
        } else if (std::isinf(number)) {
            out = number < 0 ? "(-1/0)" : "(1/0)";
        } else {
            char text[32];
            // Seventeen significant digits read back as the same double: 0.1 is written
            // 0.10000000000000001. The longest form, such as -1.7976931348623157e+308, has 24
            // characters and fits the buffer.
            std::snprintf(text, sizeof text, "%.*g", 17, number);
            out = text;
        }
        return true;
    }
    case json_string:
        out = "\"" + escape_quote_string(text_of(value)) + "\"";
        return true;
    case json_boolean:
        out = value.u.boolean ? "true" : "false";
        return true;
    case json_null:
        out = "null";
        return true;
    default:
        return false;
    }
}

int http_service::handler_post_jsonrpc(HandlerData& data) {
    if (!lua_request_allowed(data)) {
        return http_route::refuse_cross_origin(data);
    }
    data.no_store = true;
    data.content_type = JSONMimeType;
    // Called on the spot, so that each early return becomes the reply body.
    data.content = [&] {
        const parsed_json request = parse(data.body);
        if (!request || request->type != json_object) {
            return error_reply(kParseError, "Parse error", {});
        }
        std::string version;
        std::string method;
        std::string id;
        const json_value* params = nullptr;
        for (const auto& member : request->u.object) {
            const std::string_view name(member.name, member.name_length);
            if (member.value->type == json_string) {
                // A jsonrpc or method that is not a string leaves its field empty and fails the
                // check after the loop. When a name comes twice, the last string wins.
                std::string* field = name == "jsonrpc"  ? &version
                                     : name == "method" ? &method
                                     : name == "id"     ? &id
                                                        : nullptr;
                if (field != nullptr) {
                    field->assign(text_of(*member.value));
                }
            } else if (name == "params") {
                params = member.value;
            }
        }
        if (request->u.object.length == 0 || version != "2.0" || method.empty()) {
            return error_reply(kInvalidRequest, "Invalid Request", {});
        }
        // Method "play" with params [1, "a", true] becomes: return
        // node.json.command_to_jsonrpc("play", 1, "a", true). Without params the call has the
        // method alone.
        std::string chunk =
            "return node.json.command_to_jsonrpc(\"" + escape_quote_string(method) + "\"";
        if (params != nullptr) {
            if (params->type != json_array) {
                return error_reply(kInvalidParams, "Invalid params", {});
            }
            for (const json_value* element : params->u.array) {
                std::string text;
                if (!json_value_to_lua(*element, text)) {
                    return error_reply(kInvalidParams, "Invalid params", {});
                }
                chunk += ", " + text;
            }
        }
        chunk += ")";
        return lua_reply(run_chunk(chunk, "http", false, data), id);
    }();
    return 2;
}

} // namespace QTX::veltra
