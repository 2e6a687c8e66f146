/*
 * Sends requests with chosen Origin, Sec-Fetch-Site and Host headers to a running service and
 * checks who may run Lua, upload or read a reply. A case is judged by its status, by the
 * Access-Control-Allow-Origin header and by the Lua global `runs`, which the fixture's scripts and
 * bridge stub raise. A Host that is not the unit's own gets 421, and a foreign page gets 403 on
 * the guarded routes. Plain files are still sent to such a page, but without the header that would
 * let its scripts read them.
 */
#include "services/http/http_service_fixture.hpp"

namespace {

using namespace http_service_test;

constexpr const char* kListed = "http://listed.example:8080";
constexpr const char* kForeign = "http://elsewhere.example";

// Every route that runs Lua or stores a document counts its runs, so a refusal can be seen to
// have run nothing.
class HttpOrigins : public http_service_fixture {
protected:
    void SetUp() override {
        http_service_fixture::SetUp();
        // The listed origin comes second, after a comma and a space, so the service has to split
        // the setting and trim its entries for the cases to pass.
        feed.hub->write_system_nvp(QTX::veltra::http_service::kAllowOriginSetting,
                                   std::string("http://other.example, ") + kListed);
        // Given without a port, while the requests name this host with the service's port.
        feed.hub->write_system_nvp(QTX::veltra::http_service::kAllowHostSetting,
                                   std::string("unit.example"));
        // The global is nil until the first run, hence `or 0`.
        write(web / "page.lua", "runs = (runs or 0) + 1 return 'page'");
        write(web / "style.css", "body{}");
        // The cases run this script through /?configuration=count.
        write(data / "api" / "node_to_count.lua", "runs = (runs or 0) + 1 return 'converted'");
        start();
        // The stub counts a call whatever its method and returns the JSON text true.
        lua_run("node = {json = {command_to_jsonrpc = function() runs = (runs or 0) + 1 "
                "return 'true' end}}");
    }
    int runs() {
        // The first byte is lua_run()'s status. After three runs the reply is a zero byte, a 3 and
        // a newline; substr(1) drops the zero byte and stoi() stops at the newline, giving 3.
        const std::string reply = lua_run("return runs or 0");
        return std::stoi(reply.substr(1));
    }
    std::string own() const { return "http://127.0.0.1:" + std::to_string(service->port()); }
    std::string at(const std::string& name) const {
        return name + ":" + std::to_string(service->port());
    }
};

// The headers are weighed together. Sec-Fetch-Site: same-site is refused even beside the unit's
// own Origin, but cross-site passes beside a listed one. A request with neither header is let
// through. A foreign Host with an Origin to match gets 421 rather than 403: that the two agree
// with each other does not make the page one of the unit's own.
TEST_F(HttpOrigins, ForeignPagesCannotRunLuaAndListedOnesGetTheirOwnOriginBack) {
    const std::string rpc = R"({"jsonrpc": "2.0", "method": "x"})";
    const std::string location = R"({"type": "location_list", "items": []})";
    const struct {
        std::string method;
        std::string target;
        std::string body;
        std::vector<std::string> headers;
        int status;
        // kAbsent demands that the header is missing; an own or listed origin must come back
        // exactly as it was sent.
        std::string allow_origin;
        // How many runs the request must add. Uploads expect 0 even when accepted, since they run
        // none of the counting code.
        int runs;
    } cases[] = {
        // Lua pages.
        {"GET", "/page.lua", "", {}, 200, kAbsent, 1},
        {"GET", "/page.lua", "", {"Origin: " + own()}, 200, own(), 1},
        {"GET", "/page.lua", "", {std::string("Origin: ") + kListed}, 200, kListed, 1},
        {"GET", "/page.lua", "", {std::string("Origin: ") + kForeign}, 403, kAbsent, 0},
        {"GET", "/page.lua", "", {"Origin: null"}, 403, kAbsent, 0},
        {"GET", "/page.lua", "", {"Sec-Fetch-Site: cross-site"}, 403, kAbsent, 0},
        {"GET", "/page.lua", "", {"Sec-Fetch-Site: same-origin"}, 200, kAbsent, 1},
        {"GET", "/page.lua", "", {"Sec-Fetch-Site: none"}, 200, kAbsent, 1},
        // A page of another port of this host is of the same site, not the same origin.
        {"GET", "/page.lua", "", {"Sec-Fetch-Site: same-site"}, 403, kAbsent, 0},
        {"GET", "/page.lua", "", {"Sec-Fetch-Site: Same-Site"}, 403, kAbsent, 0},
        {"GET",
         "/page.lua",
         "",
         {"Origin: " + own(), "Sec-Fetch-Site: same-site"},
         403,
         kAbsent,
         0},
        {"POST", "/a.console", "runs = runs + 1", {"Sec-Fetch-Site: same-site"}, 403, kAbsent, 0},
        {"POST", "/a.jsonrpc", rpc, {"Sec-Fetch-Site: cross-site"}, 403, kAbsent, 0},
        {"GET", "/?configuration=count", "", {"Sec-Fetch-Site: same-site"}, 403, kAbsent, 0},
        {"POST", "/up.html", location, {"Sec-Fetch-Site: same-site"}, 403, kAbsent, 0},
        // A listed origin is another site's: the browser says so, and it passes all the same.
        {"POST",
         "/a.jsonrpc",
         rpc,
         {std::string("Origin: ") + kListed, "Sec-Fetch-Site: cross-site"},
         200,
         kListed,
         1},
        // Files stay open to every page.
        {"GET", "/style.css", "", {"Sec-Fetch-Site: cross-site"}, 200, kAbsent, 0},
        // Converter scripts.
        {"GET", "/?configuration=count", "", {std::string("Origin: ") + kForeign}, 403, kAbsent, 0},
        {"GET", "/?configuration=count", "", {std::string("Origin: ") + kListed}, 200, kListed, 1},
        // JSON-RPC, console and upload.
        {"POST", "/a.jsonrpc", rpc, {std::string("Origin: ") + kForeign}, 403, kAbsent, 0},
        {"POST", "/a.jsonrpc", rpc, {std::string("Origin: ") + kListed}, 200, kListed, 1},
        {"POST", "/a.jsonrpc", rpc, {"Origin: " + own()}, 200, own(), 1},
        {"POST",
         "/a.console",
         "runs = runs + 1",
         {std::string("Origin: ") + kForeign},
         403,
         kAbsent,
         0},
        {"POST",
         "/a.console",
         "runs = runs + 1",
         {std::string("Origin: ") + kListed},
         200,
         kListed,
         1},
        {"POST", "/up.html", location, {std::string("Origin: ") + kForeign}, 403, kAbsent, 0},
        {"POST", "/up.html", location, {std::string("Origin: ") + kListed}, 200, kListed, 0},
        // Preflights for those routes: refused for a foreign page, no wildcard for a listed one.
        {"OPTIONS",
         "/a.jsonrpc",
         "",
         {std::string("Origin: ") + kForeign, "Access-Control-Request-Method: POST"},
         403,
         kAbsent,
         0},
        {"OPTIONS",
         "/a.jsonrpc",
         "",
         {std::string("Origin: ") + kListed, "Access-Control-Request-Method: POST"},
         200,
         kListed,
         0},
        {"OPTIONS", "/page.lua", "", {std::string("Origin: ") + kForeign}, 403, kAbsent, 0},
        {"OPTIONS", "/up.html", "", {std::string("Origin: ") + kForeign}, 403, kAbsent, 0},
        // No site but the unit's own and listed ones may read any reply, files included.
        {"OPTIONS",
         "/up.html",
         "",
         {std::string("Origin: ") + kForeign, "Access-Control-Request-Method: GET"},
         403,
         kAbsent,
         0},
        {"GET", "/style.css", "", {std::string("Origin: ") + kForeign}, 200, kAbsent, 0},
        {"GET", "/style.css", "", {std::string("Origin: ") + kListed}, 200, kListed, 0},
        {"GET", "/?json", "", {std::string("Origin: ") + kForeign}, 200, kAbsent, 0},
        {"GET",
         "/style.css",
         "",
         {"Origin: http://" + at("localhost")},
         200,
         "http://" + at("localhost"),
         0},
        // The unit's name on another port is another program's page.
        {"GET", "/style.css", "", {"Origin: http://127.0.0.1:1"}, 200, kAbsent, 0},
        {"POST", "/a.console", "runs = runs + 1", {"Origin: http://localhost:1"}, 403, kAbsent, 0},
        // DNS rebinding: a page on a name that resolves to the unit sends it as Host and Origin.
        {"POST",
         "/a.console",
         "runs = runs + 1",
         {"Host: " + at("evil.example"), "Origin: http://" + at("evil.example")},
         421,
         kAbsent,
         0},
        {"POST",
         "/a.jsonrpc",
         rpc,
         {"Host: " + at("evil.example"), "Origin: http://" + at("evil.example")},
         421,
         kAbsent,
         0},
        {"POST",
         "/up.html",
         location,
         {"Host: " + at("evil.example"), "Origin: http://" + at("evil.example")},
         421,
         kAbsent,
         0},
        {"GET",
         "/page.lua",
         "",
         {"Host: " + at("evil.example"), "Origin: http://" + at("evil.example")},
         421,
         kAbsent,
         0},
        {"GET", "/page.lua", "", {"Host: " + at("evil.example")}, 421, kAbsent, 0},
        {"GET", "/?configuration=count", "", {"Host: " + at("evil.example")}, 421, kAbsent, 0},
        {"GET", "/style.css", "", {"Host: evil.example"}, 421, kAbsent, 0},
        {"OPTIONS",
         "/a.jsonrpc",
         "",
         {"Host: " + at("evil.example"), "Origin: http://" + at("evil.example"),
          "Access-Control-Request-Method: POST"},
         421,
         kAbsent,
         0},
        // A name of the unit listed in the setting is its own.
        {"POST",
         "/a.console",
         "runs = runs + 1",
         {"Host: " + at("unit.example"), "Origin: http://" + at("unit.example")},
         200,
         "http://" + at("unit.example"),
         1},
    };
    // The order of cases counts: the console chunks add to `runs` without `or 0`, so a case that
    // runs page.lua must come before them. With `runs` still nil the addition would raise an
    // error, and the listed origin's console case would count 0 runs instead of 1.
    for (const auto& c : cases) {
        const int before = runs();
        std::vector<std::string> options{"-X", c.method};
        for (const auto& h : c.headers) {
            options.insert(options.end(), {"-H", h});
        }
        const auto reply =
            c.body.empty() ? request(options, c.target) : post(c.target, c.body, options);
        const std::string label = c.method + " " + c.target + " " +
                                  (c.headers.empty() ? std::string() : c.headers.front());
        EXPECT_EQ(reply.status, c.status) << label << "\n" << reply.raw;
        EXPECT_EQ(reply["Access-Control-Allow-Origin"], c.allow_origin) << label;
        // A reply that names one origin is wrong for another, so Vary must tell caches to keep
        // them apart. A star would be the same for every page and needs no such mark.
        if (c.allow_origin != kAbsent && c.allow_origin != "*") {
            EXPECT_EQ(reply["Vary"], "Origin") << label;
        }
        // A status of 403 or 421 alone would not show that the script was left alone; an unchanged
        // count does.
        EXPECT_EQ(runs() - before, c.runs) << label;
    }
}

// A page of a listed origin, as a browser would drive it: the preflight, then the call.
TEST_F(HttpOrigins, AListedOriginsPreflightAndCallSucceed) {
    // A page may not post JSON across origins without asking, so a browser sends this preflight
    // first. exchange() takes headers as Name=value, unlike the `Name: value` lines given to curl
    // above.
    const auto preflight =
        exchange("OPTIONS", "/a.jsonrpc", "",
                 {std::string("Origin=") + kListed, "Access-Control-Request-Method=POST",
                  "Access-Control-Request-Headers=content-type"});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight["Access-Control-Allow-Origin"], kListed);
    // Header names are compared without regard to case, so Content-Type here grants the
    // content-type asked for.
    EXPECT_EQ(preflight["Access-Control-Allow-Headers"], "Accept, Content-Type");
    const auto call = exchange("POST", "/a.jsonrpc", R"({"jsonrpc": "2.0", "method": "x"})",
                               {std::string("Origin=") + kListed, "Content-Type=application/json"});
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call["Access-Control-Allow-Origin"], kListed);
    // The stub's text true becomes the result as it is, and there is no id because the request
    // sent none.
    EXPECT_EQ(call.body, R"({"jsonrpc": "2.0", "result": true})");
}

} // namespace
