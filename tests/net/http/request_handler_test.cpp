/*
 * Drives request_handler with requests built by hand and checks which route runs, what that route
 * is given and what reply comes back. The fixture holds one handler and one seen slot: route()
 * adds a route that copies its HandlerData into the slot, and run() clears the slot, sends the
 * request and returns the reply. An empty slot after run() therefore means that no recording route
 * was called. The larger host and origin tests set a host policy before their first request and
 * fill in local_address, which tells the handler what address the client reached.
 */
#include "net/http/request_handler.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using QTX::http::HandlerData;
using QTX::http::server::header;
using QTX::http::server::reply;
using QTX::http::server::request;
using QTX::http::server::request_handler;

// Skips the parser, so a test can also hand over targets the parser might refuse. The uri goes in
// still escaped, and local_address is left alone unless the test sets it.
request make_request(const std::string& method, const std::string& uri,
                     std::vector<header> headers = {}, const std::string& body = {}) {
    request req;
    req.method = method;
    req.uri = uri;
    req.http_version_major = 1;
    req.http_version_minor = 1;
    req.headers = std::move(headers);
    req.content = body;
    return req;
}

// Pairs compare with == and keep order and repeats, so one EXPECT_EQ covers names, values and
// sequence.
std::vector<std::pair<std::string, std::string>> headers_of(const reply& rep) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const header& h : rep.headers) {
        out.emplace_back(h.name, h.value);
    }
    return out;
}

// What a route saw of one request.
struct seen_request {
    // Method, a blank and the extension as registered: "GET html", "GET " without an extension, "
    // " when both are empty.
    std::string route;
    std::string path;
    std::string host;
    std::string content_type;
    std::string resolved;
    std::string body;
    HandlerData::string_map params;
    HandlerData::string_map headers;
};

class RequestHandlerTest : public testing::Test {
protected:
    // Adds a route that notes what it saw, lets `shape` set its reply, and returns `rc`.
    void route(const std::string& method, const std::string& extension, int rc = 1,
               std::function<void(HandlerData&)> shape = {}) {
        const std::string name = method + " " + extension;
        // An ASSERT in a helper leaves the helper alone, not the test, so after a refused route
        // the test still goes on.
        ASSERT_TRUE(handler->add_route(method, extension, [this, name, rc, shape](HandlerData& d) {
            // Copied before shape runs, so the slot shows what the handler passed in and not what
            // the route changed.
            seen = seen_request{name,       d.path, d.host,   d.content_type,
                                d.resolved, d.body, d.params, d.headers};
            // The default body tells which route answered, and its length is what Content-Length
            // is checked against: "from GET " is 9 bytes, "from GET json" 13.
            d.content = "from " + name;
            if (shape) {
                shape(d);
            }
            return rc;
        }));
    }

    reply run(const request& req) {
        // Without this a refused request would show what an earlier one left in the slot.
        seen.reset();
        reply rep;
        handler->handle_request(req, rep);
        return rep;
    }

    // Emplaced again where a test needs a fresh route table.
    std::optional<request_handler> handler{std::in_place, nullptr, "Node"};
    std::optional<seen_request> seen;
};

// A route for the method and the exact extension wins; otherwise the method's route with an empty
// extension is taken. POST has no such fallback here, so /run.json gives 400, and lower-case "get"
// matches no method. The content type follows the target's own extension: /style.css is answered
// by "GET " but typed text/css.
TEST_F(RequestHandlerTest, RoutesByMethodAndExtensionWithFallbacks) {
    route("GET", "");
    route("GET", "html");
    route("POST", "html");
    const struct {
        const char* method;
        const char* uri;
        const char* route;
        const char* content_type;
    } table[] = {
        {"GET", "/index.html", "GET html", "text/html"},
        {"GET", "/images/logo.PNG", "GET ", ""},
        {"GET", "/dir.old/file", "GET ", ""},
        {"GET", "/archive.tar.gz", "GET ", ""},
        {"GET", "/style.css", "GET ", "text/css"},
        {"GET", "/", "GET ", ""},
        {"POST", "/run.html", "POST html", "text/html"},
        {"POST", "/run.json", nullptr, nullptr},
        {"get", "/index.html", nullptr, nullptr},
    };
    for (const auto& row : table) {
        const reply rep = run(make_request(row.method, row.uri));
        // A null route marks a refused row. The continue keeps the null pointer away from the
        // std::string built below.
        if (row.route == nullptr) {
            EXPECT_EQ(rep.status, reply::bad_request) << row.method << ' ' << row.uri;
            EXPECT_FALSE(seen.has_value());
            continue;
        }
        ASSERT_TRUE(seen.has_value()) << row.uri;
        EXPECT_EQ(rep.status, reply::ok) << row.uri;
        EXPECT_EQ(seen->route, row.route) << row.uri;
        EXPECT_EQ(seen->content_type, row.content_type) << row.uri;
        EXPECT_EQ(rep.content, std::string("from ") + row.route);
    }
}

// A route with empty method and extension takes even the lower-case "get" that is refused in the
// test above. The content type is still worked out from .html.
TEST_F(RequestHandlerTest, RouteForAnyMethodCatchesTheRest) {
    route("", "");
    EXPECT_EQ(run(make_request("get", "/x.html")).status, reply::ok);
    EXPECT_EQ(seen->route, " ");
    EXPECT_EQ(seen->content_type, "text/html");
}

TEST_F(RequestHandlerTest, SecondRouteForAKeyIsRefused) {
    route("GET", "");
    // This second route would return 0, which gives 404, so the 200 below shows that the first one
    // stayed in place.
    EXPECT_FALSE(handler->add_route("GET", "", [](HandlerData&) { return 0; }));
    EXPECT_EQ(run(make_request("GET", "/")).status, reply::ok);
}

// The extension is what follows the last dot after the last slash. In /dir.old/file the dot lies
// in an earlier segment, /a. has nothing after its dot, and file.txt has no slash; these give an
// empty string. Case is kept, as in PNG.
TEST(RequestHandlerExtensionTest, LastSegmentOnly) {
    const std::pair<const char*, const char*> table[] = {
        {"/archive.tar.gz", "gz"}, {"/dir.old/file", ""}, {"/a.", ""},
        {"file.txt", ""},          {"/logo.PNG", "PNG"},  {"/", ""},
    };
    for (const auto& [path, extension] : table) {
        EXPECT_EQ(request_handler::extension_of(path), extension) << path;
    }
}

// The target splits at its first "?" as sent; an escaped "?" belongs to the path.
TEST_F(RequestHandlerTest, SplitsTheQueryBeforeDecoding) {
    route("GET", "");
    const struct {
        const char* uri;
        const char* path;
        std::vector<std::pair<std::string, std::string>> params;
    } table[] = {
        {"/page.lua?x=1.5&y", "/page.lua", {{"x", "1.5"}, {"y", ""}}},
        {"/a%3Fk%3Dv", "/a?k=v", {}},
        {"/a%3fb.lua?x=1", "/a?b.lua", {{"x", "1"}}},
        {"/a%3F?x=%3F", "/a?", {{"x", "?"}}},
        {"/p?x=a%3Fb", "/p", {{"x", "a?b"}}},
        {"/p?%3Fx=1", "/p", {{"x", "1"}}},
        {"/p%20q?x=%41", "/p q", {{"x", "A"}}},
        // The blank that "+" decodes to breaks the query: no parameters at all.
        {"/p?q=hello+world", "/p", {}},
    };
    // Take /a%3fb.lua?x=1: the split at the literal "?" leaves /a%3fb.lua and x=1, and decoding
    // then turns the first part into /a?b.lua. Decoding first would have cut the path off after
    // /a.
    for (const auto& row : table) {
        EXPECT_EQ(run(make_request("GET", row.uri)).status, reply::ok) << row.uri;
        ASSERT_TRUE(seen.has_value()) << row.uri;
        EXPECT_EQ(seen->path, row.path) << row.uri;
        // Equal sizes, with each expected key found below, mean that the map holds nothing else.
        EXPECT_EQ(seen->params.size(), row.params.size()) << row.uri;
        for (const auto& [key, value] : row.params) {
            const auto found = seen->params.find(key);
            ASSERT_NE(found, seen->params.end()) << row.uri << ' ' << key;
            EXPECT_EQ(found->second, value) << row.uri << ' ' << key;
        }
    }
    // A bad escape after the "?" is still refused.
    EXPECT_EQ(run(make_request("GET", "/p?x=%zz")).status, reply::bad_request);
    EXPECT_FALSE(seen.has_value());
}

// The route takes any method and extension, so a 400 comes from the check of the target and not
// from a missing route. Escapes count as what they decode to: %2e%2e is two dots, and %00, %1f,
// %7f and %0a are control bytes. Two dots are refused even inside a name, as in /file..txt. So are
// targets that do not begin with a slash, and escapes that are cut short or not hex.
TEST_F(RequestHandlerTest, UnsafeTargetsNeverReachARoute) {
    route("", "");
    const char* table[] = {
        "/a%2e%2e/b", "/a/../b", "/file..txt", "http://host/x", "*",   "",
        "/a%00b",     "/a%1fb",  "/a%7fb",     "/a%zz",         "/a%", "/%0a",
    };
    for (const char* uri : table) {
        EXPECT_EQ(run(make_request("GET", uri)).status, reply::bad_request) << uri;
        EXPECT_FALSE(seen.has_value()) << uri;
    }
}

TEST_F(RequestHandlerTest, HeadersHostAndBodyReachTheRoute) {
    route("POST", "html");
    run(make_request("POST", "/x.html",
                     {{"Host", "localhost:1"}, {"X-A", "1"}, {"X-A", "2"}, {"x-b", "3"}},
                     "payload"));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->host, "localhost:1");
    // A repeated header keeps its last value in the map.
    EXPECT_EQ(seen->headers.at("X-A"), "2");
    EXPECT_EQ(seen->headers.at("x-b"), "3");
    EXPECT_EQ(seen->body, "payload");
    // Header names are compared without regard to case; a request naming two hosts is refused.
    run(make_request("POST", "/x.html", {{"host", "localhost"}}));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->host, "localhost");
    const reply two = run(make_request("POST", "/x.html", {{"Host", "localhost"}, {"host", "x"}}));
    EXPECT_EQ(two.status, reply::bad_request);
    EXPECT_FALSE(seen.has_value());
}

// The resolver turns the request path into a resolved name and a file path. For "/" it gives
// /root/index.html, and the content type comes from that name, since the target has no extension
// of its own.
TEST_F(RequestHandlerTest, ResolverChoosesTheExtension) {
    request_handler resolving(
        [](const std::string& path, std::string& resolved, std::filesystem::path& file) {
            resolved = "/root" + path + "index.html";
            file = "/root/file";
            // For /x/ both outputs are filled in but the answer is false; the route must then get
            // them empty, which leaves just the "|" written between them.
            return path == "/";
        },
        "");
    std::string resolved;
    std::string type;
    resolving.add_route("GET", "", [&](HandlerData& d) {
        resolved = d.resolved + "|" + d.resolved_path.string();
        type = d.content_type;
        return 1;
    });
    reply rep;
    resolving.handle_request(make_request("GET", "/"), rep);
    EXPECT_EQ(resolved, "/root/index.html|/root/file");
    EXPECT_EQ(type, "text/html");
    resolving.handle_request(make_request("GET", "/x/"), rep);
    EXPECT_EQ(resolved, "|");
    EXPECT_EQ(type, "");
}

using header_list = std::vector<std::pair<std::string, std::string>>;

// A reply that names an origin also carries Vary: Origin, so that a cache does not hand it to a
// page from another origin. The json route returns 2 and its reply has Cache-Control: no-store,
// which the reply of the route returning 1 lacks.
TEST_F(RequestHandlerTest, AnAllowedOriginIsNamedAndNoReplyInvitesEverySite) {
    route("GET", "", 1);
    route("GET", "json", 2);
    const reply own = run(make_request(
        "GET", "/a.json", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}));
    EXPECT_EQ(headers_of(own),
              (header_list{{"Server", "Node"},
                           {"Access-Control-Allow-Origin", "http://127.0.0.1:8080"},
                           {"Vary", "Origin"},
                           {"Content-Length", "13"},
                           {"Content-Type", "application/json"},
                           {"Cache-Control", "no-store"}}));
    // Another site's page gets the file, but its browser does not let it read it.
    const reply foreign =
        run(make_request("GET", "/a", {{"Host", "127.0.0.1"}, {"Origin", "http://elsewhere"}}));
    EXPECT_EQ(headers_of(foreign), (header_list{{"Server", "Node"}, {"Content-Length", "9"}}));
}

// The rebinding attack: a page on a name its site made resolve to the unit sends that name as
// Host; nothing it asks for reaches a route, whatever the method.
TEST_F(RequestHandlerTest, HostMustNameTheUnit) {
    // The first list holds further host names, here a DNS name and a bracketed IPv6 address; the
    // second, for origins, is empty. The loopback names accepted below are not listed.
    handler->set_host_policy(QTX::io::host_policy({"unit.example", "[fe80::1]"}, {}));
    route("GET", "", 1);
    route("POST", "console", 1);
    route("OPTIONS", "", 1);
    const auto lan = boost::asio::ip::make_address("10.1.2.3");
    const auto mapped = boost::asio::ip::make_address("::ffff:10.1.2.3");
    const struct {
        header_list headers;
        boost::asio::ip::address reached;
        reply::status_type status;
    } table[] = {
        {{{"Host", "127.0.0.1:8080"}}, {}, reply::ok},
        {{{"Host", "127.0.0.1"}}, {}, reply::ok},
        {{{"Host", "localhost:32080"}}, {}, reply::ok},
        {{{"Host", "LocalHost."}}, {}, reply::ok},
        {{{"Host", "[::1]:32080"}}, {}, reply::ok},
        {{{"host", "[::1]"}}, {}, reply::ok},
        {{}, {}, reply::ok},
        {{{"Host", "unit.example:1"}}, {}, reply::ok},
        {{{"Host", "UNIT.example"}}, {}, reply::ok},
        {{{"Host", "[fe80::1]:80"}}, {}, reply::ok},
        {{{"Host", "10.1.2.3:32080"}}, lan, reply::ok},
        {{{"Host", "10.1.2.3"}}, mapped, reply::ok},
        {{{"Host", "10.1.2.3"}}, {}, reply::misdirected_request},
        {{{"Host", "0.0.0.0"}}, {}, reply::misdirected_request},
        {{{"Host", "127.0.0.2"}}, {}, reply::misdirected_request},
        {{{"Host", "evil.example:32080"}}, {}, reply::misdirected_request},
        {{{"host", "evil.example"}}, {}, reply::misdirected_request},
        {{{"Host", "localhost.evil.example"}}, {}, reply::misdirected_request},
        {{{"Host", "unit.example.evil"}}, {}, reply::misdirected_request},
        {{{"Host", ""}}, {}, reply::ok},
        {{{"Host", "127.0.0.1:"}}, {}, reply::misdirected_request},
        {{{"Host", "127.0.0.1:80x"}}, {}, reply::misdirected_request},
        {{{"Host", "127.0.0.1:123456"}}, {}, reply::misdirected_request},
        {{{"Host", "[::1"}}, {}, reply::misdirected_request},
        {{{"Host", "::1"}}, {}, reply::misdirected_request},
        {{{"Host", "127.0.0.1"}, {"HOST", "127.0.0.1"}}, {}, reply::bad_request},
    };
    for (const auto& row : table) {
        // Each of the three methods has a route that would answer, so a refusal can be put down to
        // the Host header and not to the routing.
        for (const std::string method : {"GET", "POST", "OPTIONS"}) {
            std::vector<header> headers;
            for (const auto& [name, value] : row.headers) {
                headers.push_back({name, value});
            }
            request req =
                make_request(method, method == "POST" ? "/x.console" : "/", headers, "os.exit()");
            req.local_address = [reached = row.reached] { return reached; };
            const reply rep = run(req);
            const std::string label =
                method + " " + (row.headers.empty() ? "no Host" : row.headers.front().second);
            EXPECT_EQ(rep.status, row.status) << label;
            EXPECT_EQ(seen.has_value(), row.status == reply::ok) << label;
        }
    }
}

// Finding the address a client reached costs a system call: only a Host or Origin spelling an
// address that is no loopback one needs it.
TEST_F(RequestHandlerTest, LocalAddressIsAskedOnlyForAnAddressThatIsNoLoopback) {
    handler->set_host_policy(QTX::io::host_policy({"unit.example"}, {}));
    route("GET", "", 1);
    const struct {
        const char* host;
        const char* origin;
        bool asks;
    } table[] = {
        {"127.0.0.1:8080", "", false},
        {"localhost", "http://localhost", false},
        {"[::1]:80", "", false},
        {"unit.example", "http://evil.example", false},
        {"evil.example", "", false},
        {"10.1.2.3:8080", "", true},
        {"127.0.0.1", "http://10.1.2.3", true},
    };
    for (const auto& row : table) {
        request req = make_request("GET", "/", {{"Host", row.host}, {"Origin", row.origin}}, "");
        int asked = 0;
        req.local_address = [&asked] {
            ++asked;
            return boost::asio::ip::make_address("10.1.2.3");
        };
        run(req);
        // Checks whether the address was asked for, not how often.
        EXPECT_EQ(asked > 0, row.asks) << row.host << " " << row.origin;
    }
}

// A return code of -1 gives 400, or refusal_status where the route sets it, and 0 gives 404. With
// 1 the fields decide: a location gives 301 without Server or Content-Type, an added header gives
// 101 without a body unless cross_origin is set, and not_modified gives 304 and drops the body the
// route wrote.
TEST_F(RequestHandlerTest, ReplyShapesByPrecedence) {
    const struct {
        const char* name;
        int rc;
        std::function<void(HandlerData&)> shape;
        reply::status_type status;
        // The full list in sending order. It is left empty where content is null, since those rows
        // are compared with the stock reply for their status.
        header_list headers;
        const char* content;
    } table[] = {
        {"refused", -1, {}, reply::bad_request, {}, nullptr},
        {"refused_too_large",
         -1,
         [](HandlerData& d) { d.refusal_status = reply::payload_too_large; },
         reply::payload_too_large,
         {},
         nullptr},
        {"not_found", 0, {}, reply::not_found, {}, nullptr},
        {"redirect",
         1,
         [](HandlerData& d) {
             d.location = "http://h:1/x";
             d.content_type = "text/plain";
         },
         reply::moved_permanently,
         {{"Location", "http://h:1/x"}},
         "from GET "},
        {"extra_header_alone",
         1,
         [](HandlerData& d) {
             d.reply_headers.push_back({"Up", "ws"});
         },
         reply::switching_protocols,
         {{"Server", "Node"}, {"Up", "ws"}},
         ""},
        {"extra_header_cross_origin",
         1,
         [](HandlerData& d) {
             d.reply_headers.push_back({"Up", "ws"});
             d.cross_origin = true;
         },
         reply::ok,
         {{"Server", "Node"}, {"Up", "ws"}, {"Content-Length", "9"}},
         "from GET "},
        {"not_modified",
         1,
         [](HandlerData& d) { d.not_modified = true; },
         reply::not_modified,
         {{"Server", "Node"}},
         ""},
        {"every_header",
         1,
         [](HandlerData& d) {
             d.content_type = "text/plain";
             d.content_encoding = "gzip";
             d.no_store = true;
             d.last_modified = "Tue, 1 Jan 2030";
         },
         reply::ok,
         {{"Server", "Node"},
          {"Content-Length", "9"},
          {"Content-Type", "text/plain"},
          {"Content-Encoding", "gzip"},
          {"Cache-Control", "no-store"},
          {"Last-Modified", "Tue, 1 Jan 2030"}},
         "from GET "},
    };
    for (const auto& row : table) {
        // A new handler for each row, because add_route refuses a second route for the same method
        // and extension.
        handler.emplace(nullptr, "Node");
        route("GET", "", row.rc, row.shape);
        const reply rep = run(make_request("GET", "/"));
        EXPECT_EQ(rep.status, row.status) << row.name;
        if (row.content == nullptr) {
            const reply stock = reply::stock_reply(row.status, "Node");
            EXPECT_EQ(headers_of(rep), headers_of(stock)) << row.name;
            EXPECT_EQ(rep.content, stock.content) << row.name;
        } else {
            EXPECT_EQ(headers_of(rep), row.headers) << row.name;
            EXPECT_EQ(rep.content, row.content) << row.name;
        }
    }
}

// Origin is judged against the unit's own names (any port) and the listed origins: a POST from
// any other page is refused, and only an allowed origin is ever named in a reply.
TEST_F(RequestHandlerTest, OriginsAreTheUnitsOwnOrListed) {
    // The listed origin ends in a slash, yet the row that spells it without one has to match.
    handler->set_host_policy(
        QTX::io::host_policy({"unit.example"}, {"http://console.local:9000/"}));
    route("POST", "html", 1);
    route("GET", "", 1);
    const auto lan = boost::asio::ip::make_address("10.1.2.3");
    const struct {
        const char* origin;
        boost::asio::ip::address reached;
        bool allowed;
    } table[] = {
        {"http://127.0.0.1:8080", {}, true},
        {"http://localhost:8080", {}, true},
        {"https://[::1]:8080", {}, true},
        {"HTTP://LOCALHOST:8080", {}, true},
        {"http://unit.example:8080", {}, true},
        {"http://10.1.2.3:8080", lan, true},
        {"http://console.local:9000", {}, true},
        // The unit's names on another port are pages of another program.
        {"http://127.0.0.1:8081", {}, false},
        {"http://localhost", {}, false},
        {"https://127.0.0.1", {}, false},
        {"http://console.local:9001", {}, false},
        {"http://10.1.2.3:8080", {}, false},
        {"http://evil.example:8080", {}, false},
        {"http://127.0.0.1.evil.example", {}, false},
        {"null", {}, false},
        {"file://", {}, false},
        {"ftp://127.0.0.1", {}, false},
        {"http://127.0.0.1/page", {}, false},
        {"127.0.0.1", {}, false},
    };
    for (const auto& row : table) {
        for (const std::string method : {"GET", "POST"}) {
            for (const std::string name : {"Origin", "origin"}) {
                request req = make_request(method, method == "POST" ? "/run.html" : "/",
                                           {{"Host", "127.0.0.1:8080"}, {name, row.origin}}, "x=1");
                req.local_address = [reached = row.reached] { return reached; };
                const reply rep = run(req);
                const std::string label = method + " " + name + ": " + row.origin;
                // A GET from a foreign page still runs its route and gives 200; what its reply
                // lacks is the header that names the origin.
                const bool refused = method == "POST" && !row.allowed;
                EXPECT_EQ(rep.status, refused ? reply::forbidden : reply::ok) << label;
                EXPECT_EQ(seen.has_value(), !refused) << label;
                const auto headers = headers_of(rep);
                const bool named =
                    std::find(headers.begin(), headers.end(),
                              std::make_pair(std::string("Access-Control-Allow-Origin"),
                                             std::string(row.origin))) != headers.end();
                EXPECT_EQ(named, row.allowed) << label;
                // A wildcard would let pages of other sites read the reply, and the search above
                // would not notice it.
                for (const header& h : rep.headers) {
                    EXPECT_NE(h.value, "*") << label;
                }
            }
        }
    }
    // A repeated Origin gives 400, as a repeated Host does, and not the 403 meant for a foreign
    // origin.
    const reply twice = run(make_request(
        "POST", "/run.html", {{"Origin", "http://127.0.0.1"}, {"Origin", "http://evil.example"}}));
    EXPECT_EQ(twice.status, reply::bad_request);
    EXPECT_FALSE(seen.has_value());
}

// HEAD is answered as GET is, headers and all, without the body.
TEST_F(RequestHandlerTest, HeadTakesTheGetRouteAndSendsNoBody) {
    // No HEAD route is added, so the handler has to fall back to this one.
    route("GET", "", 1, [](HandlerData& d) { d.content_type = "text/plain"; });
    const reply get = run(make_request("GET", "/a.txt"));
    const reply head = run(make_request("HEAD", "/a.txt"));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->route, "GET ");
    EXPECT_EQ(head.status, reply::ok);
    // Content-Length stays at 9 although no body is sent, since the headers describe what GET
    // would have returned.
    EXPECT_EQ(headers_of(head), headers_of(get));
    EXPECT_EQ(get.content, "from GET ");
    EXPECT_EQ(head.content, "");
    // A refusal keeps its length too.
    const reply missing = run(make_request("HEAD", "/a.txt?", {{"Host", "evil.example"}}));
    // This test sets no host policy, and a foreign Host is refused all the same.
    EXPECT_EQ(missing.status, reply::misdirected_request);
    EXPECT_EQ(missing.content, "");
}

// handle_request lets exceptions through, so its caller has to be ready for them.
TEST_F(RequestHandlerTest, ThrowingOrEmptyRouteLeavesTheCall) {
    ASSERT_TRUE(handler->add_route(
        "GET", "", [](HandlerData&) -> int { throw std::runtime_error("route failed"); }));
    // A null handler is accepted when it is registered and fails at the first request that matches
    // it.
    ASSERT_TRUE(handler->add_route("GET", "html", nullptr));
    reply rep;
    EXPECT_THROW(handler->handle_request(make_request("GET", "/"), rep), std::runtime_error);
    EXPECT_THROW(handler->handle_request(make_request("GET", "/a.html"), rep),
                 std::bad_function_call);
}

} // namespace
