#include "services/http/http_service_fixture.hpp"

namespace {

using namespace http_service_test;

// The bridge the installation's start-up environment would provide.
constexpr const char* kBridge = R"lua(
node = {json = {}}
function node.json.command_to_jsonrpc(method, ...)
  local args = table.pack(...)
  if method == 'sum' then return tostring(args[1] + args[2]) end
  if method == 'describe' then
    local parts = {}
    for i = 1, args.n do parts[#parts + 1] = type(args[i]) .. ':' .. tostring(args[i]) end
    return '"' .. table.concat(parts, ' ') .. '"'
  end
  if method == 'bytes' then return '[' .. table.concat({args[1]:byte(1, -1)}, ', ') .. ']' end
  if method == 'infinite' then return tostring(args[1] == math.huge and args[2] == -math.huge) end
  if method == 'plain' then return 'not json' end
  if method == 'fail' then error('bridge failed', 0) end
  if method == 'silent' then return end
  if method == 'na"me' then return '"quoted"' end
  return '"' .. method .. '"'
end
)lua";

class HttpLuaRequests : public http_service_fixture {
protected:
    void SetUp() override {
        http_service_fixture::SetUp();
        start();
        ASSERT_EQ(lua_run(kBridge), std::string(1, '\0'));
    }
};

std::string rpc_error(int code, const std::string& message, const std::string& id = "null") {
    return "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": " + std::to_string(code) +
           ", \"message\": \"" + message + "\"}" + (id.empty() ? "" : ", \"id\": " + id) + "}";
}

TEST_F(HttpLuaRequests, JsonRpcRepliesAreExact) {
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {R"({"jsonrpc": "2.0", "method": "sum", "params": [1, 2], "id": "7"})",
         R"({"jsonrpc": "2.0", "result": 3, "id": "7"})"},
        // A numeric id is not carried back, nor is a notification's missing one.
        {R"({"jsonrpc": "2.0", "method": "sum", "params": [1, 2], "id": 7})",
         R"({"jsonrpc": "2.0", "result": 3})"},
        {R"({"jsonrpc":"2.0","method":"sum","params":[40,2]})",
         R"({"jsonrpc": "2.0", "result": 42})"},
        {R"({"jsonrpc": "2.0", "method": "describe", "params": [1, 2.5, true, null, "x"], "id": "d"})",
         R"({"jsonrpc": "2.0", "result": "number:1 number:2.5 boolean:true nil:nil string:x", "id": "d"})"},
        {R"({"jsonrpc": "2.0", "method": "describe", "params": [], "id": "e"})",
         R"({"jsonrpc": "2.0", "result": "", "id": "e"})"},
        {R"({"jsonrpc": "2.0", "method": "describe", "id": "a\"b\nc"})",
         R"({"jsonrpc": "2.0", "result": "", "id": "a\"bc"})"},
        // Strings reach Lua escaped: the quote and backslash arrive, control bytes are dropped.
        {R"({"jsonrpc": "2.0", "method": "bytes", "params": ["a\"b\\c\n"]})",
         R"({"jsonrpc": "2.0", "result": [97, 34, 98, 92, 99]})"},
        {R"({"jsonrpc": "2.0", "method": "infinite", "params": [1e400, -1e400]})",
         R"({"jsonrpc": "2.0", "result": true})"},
        {R"({"jsonrpc": "2.0", "method": "na\"me"})", R"({"jsonrpc": "2.0", "result": "quoted"})"},
        // Errors of the protocol carry a null id.
        {R"([{"jsonrpc": "2.0", "method": "sum", "params": [1, 2], "id": "1"}])",
         rpc_error(-32700, "Parse error")},
        {"", rpc_error(-32700, "Parse error")},
        {R"({"jsonrpc": "2.0", "method": )", rpc_error(-32700, "Parse error")},
        {"42", rpc_error(-32700, "Parse error")},
        {"{}", rpc_error(-32600, "Invalid Request")},
        {R"({"jsonrpc": "1.0", "method": "sum", "id": "1"})", rpc_error(-32600, "Invalid Request")},
        {R"({"jsonrpc": 2.0, "method": "sum", "id": "1"})", rpc_error(-32600, "Invalid Request")},
        {R"({"jsonrpc": "2.0", "id": "1"})", rpc_error(-32600, "Invalid Request")},
        {R"({"jsonrpc": "2.0", "method": "", "id": "1"})", rpc_error(-32600, "Invalid Request")},
        {R"({"jsonrpc": "2.0", "method": 5, "id": "1"})", rpc_error(-32600, "Invalid Request")},
        {R"({"jsonrpc": "2.0", "method": "sum", "params": {"a": 1}, "id": "1"})",
         rpc_error(-32602, "Invalid params")},
        {R"({"jsonrpc": "2.0", "method": "sum", "params": [1, [2]], "id": "1"})",
         rpc_error(-32602, "Invalid params")},
        // Server errors keep the id.
        {R"({"jsonrpc": "2.0", "method": "plain", "id": "3"})",
         rpc_error(-32000, "Server error", "\"3\"")},
        {R"({"jsonrpc": "2.0", "method": "silent", "id": "4"})",
         rpc_error(-32000, "Server error", "\"4\"")},
    };
    for (const auto& c : cases) {
        const auto reply =
            exchange("POST", "/call.jsonrpc", c.request, {"Content-Type=application/json"});
        EXPECT_EQ(reply.status, 200) << c.request;
        EXPECT_EQ(reply["Content-Type"], "application/json") << c.request;
        EXPECT_EQ(reply["Cache-Control"], "no-store") << c.request;
        EXPECT_EQ(reply["Server"], "Veltra/4.2.0") << c.request;
        EXPECT_EQ(reply.body, c.reply) << c.request;
    }
}

TEST_F(HttpLuaRequests, ABridgeErrorIsAServerErrorWithItsText) {
    const auto failed =
        exchange("POST", "/x.jsonrpc", R"({"jsonrpc": "2.0", "method": "fail", "id": "9"})");
    EXPECT_TRUE(failed.body.starts_with(
        R"({"jsonrpc": "2.0", "error": {"code": -32000, "message": "bridge failed)"))
        << failed.body;
    EXPECT_TRUE(failed.body.ends_with(R"("}, "id": "9"})")) << failed.body;
    EXPECT_EQ(failed.body.find('\n'), std::string::npos);

    lua_run("node = nil");
    const auto missing =
        exchange("POST", "/x.jsonrpc", R"({"jsonrpc": "2.0", "method": "sum", "id": "1"})");
    EXPECT_TRUE(missing.body.starts_with(R"({"jsonrpc": "2.0", "error": {"code": -32000, )"))
        << missing.body;
    EXPECT_NE(missing.body.find("node"), std::string::npos) << missing.body;
}

TEST_F(HttpLuaRequests, ConsoleRequestsAnswerTheChunksReply) {
    const struct {
        std::string chunk;
        int status;
        std::string reply;
    } cases[] = {
        {"return 1 + 1", 200, R"({"result":"2","code":0})"},
        {"  return 'a\"b\\\\c'\n\n", 200, R"({"result":"a\"b\\c","code":0})"},
        {"local a = 1;\nreturn a, nil", 200, R"({"result":"1nil","code":0})"},
        {"=6 * 7", 200, R"({"result":"42","code":0})"},
        {"console_seen = true", 200, R"({"result":"","code":0})"},
        {"x = = 1", 200,
         R"({"result":"[string \"http\"]:1: unexpected symbol near '='","code":1})"},
        {"for i = 1, 2 do", 200,
         R"({"result":"[string \"http\"]:1: 'end' expected near <eof>","code":2})"},
        {"", 400, ""},
        {" \r\n\t ", 400, ""},
    };
    for (const auto& c : cases) {
        const auto reply = post("/x.console", c.chunk);
        EXPECT_EQ(reply.status, c.status) << c.chunk;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, c.reply) << c.chunk;
            EXPECT_EQ(reply["Content-Type"], "application/json");
            EXPECT_EQ(reply["Cache-Control"], "no-store");
        }
    }
    // A request is text: a compiled chunk does not load.
    const std::string compiled = loop.call([&] { return lua->compile_chunk("return 5"); });
    const auto binary = post("/x.console", compiled);
    EXPECT_EQ(binary.status, 200);
    EXPECT_EQ(binary.body.find("\"code\":0"), std::string::npos) << binary.body;
    // Console requests share the one Lua state with everything else.
    EXPECT_EQ(lua_run("return console_seen"), std::string(1, '\0') + "true\n");
}

} // namespace
