// JSON-RPC requests as a web page or a script posts them: the request is parsed by the same JSON
// library, and each of its scalar values (at any depth) is turned into the Lua expression that
// becomes an argument of the command chunk. That expression must compile alone and, for a text,
// evaluate to the text's printable bytes and nothing more: a value must never break out of its
// string and run as code.

#include "common/bounded_lua.hpp"
#include "lua/lua_state.hpp"
#include "services/http/service_http_jsonrpc.hpp"

#include <cstdlib>
#include <json.h>
#include <memory>

namespace {

struct json_deleter {
    void operator()(json_value* value) const { json_value_free(value); }
};

// Deeper values are left alone; the library's own nesting is not what is checked here.
constexpr int max_depth = 64;

std::string printable_only(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c >= 0x20 && c <= 0x7e) {
            out.push_back(c);
        }
    }
    return out;
}

void check(QTX::veltra::lua_state& lua, const json_value& value, int depth) {
    if (depth > max_depth) {
        return;
    }
    if (value.type == json_object) {
        for (const auto& member : value.u.object) {
            check(lua, *member.value, depth + 1);
        }
        return;
    }
    if (value.type == json_array) {
        for (const json_value* element : value.u.array) {
            check(lua, *element, depth + 1);
        }
        return;
    }
    std::string expression;
    if (!QTX::veltra::json_value_to_lua(value, expression)) {
        return;
    }
    if (value.type != json_string) {
        if (!lua.is_chunk("return " + expression)) {
            std::abort();
        }
        return;
    }
    // The reply: status byte, the result through tostring, a line end.
    const std::string expected = std::string(1, QTX::veltra::lua_state::status_done) +
                                 printable_only({value.u.string.ptr, value.u.string.length}) + "\n";
    if (lua.command_line("return " + expression, "param") != expected) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Literals leave nothing behind, so one interpreter serves the run; should a value ever
    // break out, what it runs is bounded.
    static QTX::veltra::lua_state lua;
    static const bool bounded = (fuzz::bound(lua), true);
    (void)bounded;
    fuzz::new_chunk();
    const std::unique_ptr<json_value, json_deleter> parsed(
        json_parse(reinterpret_cast<const char*>(data), size));
    if (parsed) {
        check(lua, *parsed, 0);
    }
    return 0;
}
