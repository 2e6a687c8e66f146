/*
 * Posts JSON-RPC calls and console chunks to a running service, asks it for Lua pages, and checks
 * the replies. Valid JSON-RPC calls end in `node.json.command_to_jsonrpc`, which the fixture
 * defines as a stub in the service's own Lua state once it has started. The routes share that
 * state, so a global set by one request is seen by later ones, and a chunk that never ends keeps
 * the others waiting. The last test relies on this: a plain file answered means the chunk before
 * it has ended.
 */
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
        // lua_run() answers with a status byte, zero for a chunk that ran, followed by what it
        // returned. A lone zero byte therefore says that the bridge loaded and returned nothing.
        ASSERT_EQ(lua_run(kBridge), std::string(1, '\0'));
    }
};

// `id` is spliced in as raw JSON: the default gives a bare null, and a string id must bring its
// own quotes. An empty `id` leaves the member out.
std::string rpc_error(int code, const std::string& message, const std::string& id = "null") {
    return "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": " + std::to_string(code) +
           ", \"message\": \"" + message + "\"}" + (id.empty() ? "" : ", \"id\": " + id) + "}";
}

// What the bridge returns is taken as JSON and becomes the result: [40,2] reaches `sum` as two
// numbers, it returns the text 42, and the reply holds 42 without quotes. Text that is not JSON
// (`plain`) and no text at all (`silent`) become server errors. The number 1e400 is beyond a
// double and arrives as infinity.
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
        // The HTTP status is 200 even for a refused call: a JSON-RPC error is told only in the
        // body.
        EXPECT_EQ(reply.status, 200) << c.request;
        EXPECT_EQ(reply["Content-Type"], "application/json") << c.request;
        EXPECT_EQ(reply["Cache-Control"], "no-store") << c.request;
        EXPECT_EQ(reply["Server"], "Veltra/4.2.0") << c.request;
        // Comparing the whole string also fixes the order of members and the spaces, so a change
        // of formatting alone fails here.
        EXPECT_EQ(reply.body, c.reply) << c.request;
    }
}

TEST_F(HttpLuaRequests, ABridgeErrorIsAServerErrorWithItsText) {
    const auto failed =
        exchange("POST", "/x.jsonrpc", R"({"jsonrpc": "2.0", "method": "fail", "id": "9"})");
    // error() with level 0 adds no position, so the message starts with the bare text. Only the
    // two ends of the reply are compared, which leaves room for more text between them, but none
    // of it may bring in a line break.
    EXPECT_TRUE(failed.body.starts_with(
        R"({"jsonrpc": "2.0", "error": {"code": -32000, "message": "bridge failed)"))
        << failed.body;
    EXPECT_TRUE(failed.body.ends_with(R"("}, "id": "9"})")) << failed.body;
    EXPECT_EQ(failed.body.find('\n'), std::string::npos);

    // Without the global, looking up the function fails, and that error too must come back as a
    // reply that names `node`. SetUp() loads the bridge anew for the next test.
    lua_run("node = nil");
    const auto missing =
        exchange("POST", "/x.jsonrpc", R"({"jsonrpc": "2.0", "method": "sum", "id": "1"})");
    EXPECT_TRUE(missing.body.starts_with(R"({"jsonrpc": "2.0", "error": {"code": -32000, )"))
        << missing.body;
    EXPECT_NE(missing.body.find("node"), std::string::npos) << missing.body;
}

// `code` is 0 for a chunk that ran, 1 for a syntax error and 2 for a chunk that merely lacks its
// end, such as an open `for`. Returned values are joined with nothing between them, so 1 and nil
// give 1nil, and a leading `=` stands for return.
TEST_F(HttpLuaRequests, ConsoleRequestsAnswerTheChunksReply) {
    const struct {
        // Escapes are undone and redone on the way: C++ turns the four backslashes of the second
        // case into two, Lua reads these as one, and the JSON reply writes it as two again.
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
        // The cases answered 400 have their body left unchecked, so their empty `reply` states
        // nothing.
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

namespace {

// A client of the test's own over a plain socket: it sends a request and leaves as a careless
// client does, or half-closes and reads the reply.
class leaving_client {
public:
    leaving_client(unsigned short port, const std::string& request) : socket_(context_) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), port});
        boost::asio::write(socket_, boost::asio::buffer(request));
    }
    void close() { socket_.close(); }
    void reset() {
        // A linger time of zero makes close() abort the connection with a reset instead of the
        // usual orderly end, so it must be set before the close.
        socket_.set_option(boost::asio::socket_base::linger(true, 0));
        socket_.close();
    }
    // Shuts the sending side and reads the reply until the service closes.
    std::string half_close_and_read() {
        // To the service this first looks just like close(), an end of input, yet the client can
        // still read.
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        // Reading to the end reports eof as an error; taking it in a variable keeps read() from
        // throwing.
        boost::system::error_code error;
        std::string reply;
        boost::asio::read(socket_, boost::asio::dynamic_buffer(reply), error);
        return reply;
    }

private:
    // Declared before the socket, which is built on it and must be destroyed first.
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
};

} // namespace

// Lua run for a client that left (closed or reset) ends at once rather than holding the service's
// thread for nobody: a chunk that never ends would otherwise keep every other request waiting
// until the service stops. A client that only half-closed still gets its reply.
TEST_F(HttpLuaRequests, LuaRunForAClientThatLeftEnds) {
    // The Lua code creates this file as its first act, which tells the test that the chunk is
    // already running when the client leaves.
    const fs::path started = data / "started";
    write(data / "plain.txt", "plain");
    const std::string mark = "io.open('" + started.string() + "', 'w'):close() ";
    // A single error raised in the inner loop does not end the page: pcall catches it and the
    // outer loop starts over. The page ends only if the interruption is not stopped by pcall.
    write(data / "forever.lua", mark + "while true do pcall(function() while true do end end) end");
    ASSERT_EQ(lua_run("function node.json.command_to_jsonrpc() " + mark + "while true do end end"),
              std::string(1, '\0'));
    const auto post_of = [](const std::string& target, const std::string& body) {
        return "POST " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const struct {
        const char* name;
        std::string request;
    } routes[] = {
        {"a Lua page", "GET /forever.lua HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"a JSON-RPC call", post_of("/x.jsonrpc", R"({"jsonrpc": "2.0", "method": "a", "id": 1})")},
        {"a console request", post_of("/x.console", mark + "while true do end")},
    };
    for (const auto& route : routes) {
        for (const bool reset : {false, true}) {
            const std::string name = std::string(route.name) + (reset ? ", reset" : ", closed");
            // A marker left from the round before would end the wait before this round's chunk has
            // started.
            fs::remove(started);
            leaving_client client(service->port(), route.request);
            // The chunk runs before the client leaves.
            ASSERT_TRUE(QTX::test::wait_for([&] { return fs::exists(started); })) << name;
            reset ? client.reset() : client.close();
            // Answered only once the chunk has ended.
            EXPECT_EQ(get("/plain.txt").body, "plain") << name;
        }
    }
    // Half a second of processor time leaves room for the half-close to arrive while the chunk
    // still runs; the returned text at the end of the reply shows that it was not cut short.
    write(data / "brief.lua", mark + "local t = os.clock() while os.clock() - t < 0.5 do end "
                                     "return 'ran to its end'");
    fs::remove(started);
    leaving_client staying(service->port(), "GET /brief.lua HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(QTX::test::wait_for([&] { return fs::exists(started); }));
    const auto reply = staying.half_close_and_read();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with("ran to its end\n")) << reply;
}
