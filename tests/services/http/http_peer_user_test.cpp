// The routes that run Lua, and what lies in the data folder, serve programs of this machine only
// when they run as the service's own user, root or a listed user; the installation's own files
// stay open to every user.

#include "net/common/foreign_user_client.hpp"
#include "services/common/peer_user_settings.hpp"
#include "services/http/http_service_fixture.hpp"

namespace {

using namespace http_service_test;

class HttpPeerUsers : public http_service_fixture {
protected:
    void SetUp() override {
        http_service_fixture::SetUp();
        if (!QTX::test::can_switch_user()) {
            GTEST_SKIP() << "the test must run as root to connect as another user";
        }
        write(web / "page.lua", "runs = (runs or 0) + 1 return 'page'");
        write(web / "style.css", "body{}");
        write(data / "api" / "node_to_count.lua", "runs = (runs or 0) + 1 return 'converted'");
    }
    int runs() { return std::stoi(lua_run("return runs or 0").substr(1)); }

    // Everything the service sent for one request made by a program of the user; `headers` are
    // further header lines, each ending in CRLF.
    std::string reply_as(uid_t uid, const std::string& method, const std::string& target,
                         const std::string& body = {}, const std::string& headers = {}) {
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    headers + "Content-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
        const auto outcome = QTX::test::exchange_as(
            uid, {boost::asio::ip::make_address("127.0.0.1"), service->port()}, request);
        return outcome.connected ? outcome.received : std::string();
    }
    static int status_of(const std::string& reply) {
        return reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : 0;
    }
    // The status of one request made by a program of the user.
    int status_as(uid_t uid, const std::string& method, const std::string& target,
                  const std::string& body = {}) {
        return status_of(reply_as(uid, method, target, body));
    }
};

TEST_F(HttpPeerUsers, AnotherUsersProgramRunsNoLuaUnlessListed) {
    const std::string rpc = R"({"jsonrpc": "2.0", "method": "x"})";
    const struct {
        std::string method;
        std::string target;
        std::string body;
        bool runs_lua;
        bool guarded; // served to the service's users only
    } routes[] = {
        {"GET", "/page.lua", "", true, true},
        {"GET", "/page.lua?a=1", "", true, true},
        {"POST", "/x.console", "runs = runs + 1", true, true},
        {"POST", "/a.jsonrpc", rpc, true, true},
        {"GET", "/?configuration=count", "", true, true},
        // An upload stores a chunk that opening the file the service is asked to open runs.
        {"POST", "/x.html", "runs = runs + 1", false, true},
        {"GET", "/style.css", "", false, false},
    };
    const struct {
        uid_t uid;
        std::string listed;
        bool served;
    } users[] = {
        {::geteuid(), "", true},
        {QTX::test::kNobody, "", false},
        {QTX::test::kNobody, "65534", true},
    };
    for (const auto& user : users) {
        feed.hub->write_system_nvp(QTX::veltra::kAllowUidSetting, user.listed);
        start();
        lua_run("runs = 0 node = {json = {command_to_jsonrpc = function() runs = runs + 1 "
                "return 'true' end}}");
        for (const auto& route : routes) {
            const std::string label = std::to_string(user.uid) + " listed \"" + user.listed +
                                      "\" " + route.method + " " + route.target;
            const int before = runs();
            const bool allowed = user.served || !route.guarded;
            EXPECT_EQ(status_as(user.uid, route.method, route.target, route.body),
                      allowed ? 200 : 403)
                << label;
            EXPECT_EQ(runs() - before, allowed && route.runs_lua ? 1 : 0) << label;
        }
        loop.call([&] {
            service->stop();
            service.reset();
            return 0;
        });
    }
}

// "data" is the data folder, "web" the installation's files; "root" holds both, so the data folder
// also lies inside a folder of the search path, as it does inside the installation folder when no
// home folder is found. Whatever way a request reaches the data folder, another user gets 403 and
// not a byte of what lies there: plain, through the gzip copy the service's own user had cached
// under another name, or as the head of a reply.
TEST_F(HttpPeerUsers, DataFolderIsServedToTheServicesUsersOnly) {
    const fs::path take = data / "take" / "2026-12-17" / "0001";
    write(take / "take.vTake", R"({"type": "take", "note": "take-bytes"})");
    write(take / "take.csv", "frame,export-bytes\n");
    write(data / "default" / "rig.json", R"({"type": "node", "note": "document-bytes"})");
    write(web / "www" / "index.html", "<!doctype html><p>monitor-page</p>");
    write(web / "sample" / "take.vTake", R"({"type": "take", "note": "sample-bytes"})");
    fs::create_symlink(take / "take.vTake", web / "latest.vTake");
    feed.hub->set_search_path({data, web, root});
    start();

    const struct {
        std::string target;
        // In the service's own user's reply, in no refused one.
        std::string shown;
        bool guarded;
        int own_status = 200;
    } targets[] = {
        {"/take/2026-12-17/0001/take.vTake", "take-bytes", true},
        {"/take/?json", "2026-12-17/", true},
        {"/?json", "take/", true},
        {"/take", "Location: /take/", true, 301},
        {"/take/2026-12-17/0001/take.csv", "export-bytes", true},
        {"/default/rig.json", "document-bytes", true},
        {"/?scene=default/rig.json", "document-bytes", true},
        {"/data/take/2026-12-17/0001/take.vTake", "take-bytes", true},
        {"/./data/take/2026-12-17/0001/take.vTake", "take-bytes", true},
        // Take folders are named by day and number: which are missing is theirs to know too.
        {"/take/2026-12-17/0002/take.vTake", "404 Not Found", true, 404},
        {"/take/2026-12-18/", "404 Not Found", true, 404},
        {"/?scene=take/2026-12-18/0001/take.vTake", "404 Not Found", true, 404},
        {"/latest.vTake", "take-bytes", true},
        {"/www/index.html", "monitor-page", false},
        {"/www/", "monitor-page", false},
        {"/sample/take.vTake", "sample-bytes", false},
        {"/sample/?json", "take.vTake", false},
    };
    // The service's own user first, so that what the service caches for it is in place when
    // another user asks.
    for (const uid_t uid : {::geteuid(), QTX::test::kNobody}) {
        const bool own = uid == ::geteuid();
        for (const auto& target : targets) {
            const std::string label = std::to_string(uid) + " " + target.target;
            const int status = own || !target.guarded ? target.own_status : 403;
            const std::string plain = reply_as(uid, "GET", target.target);
            EXPECT_EQ(status_of(plain), status) << label << "\n" << plain;
            EXPECT_EQ(plain.find(target.shown) != std::string::npos, status != 403) << label << "\n"
                                                                                    << plain;
            const std::string gzip =
                reply_as(uid, "GET", target.target, {}, "Accept-Encoding: gzip\r\n");
            EXPECT_EQ(status_of(gzip), status) << label << " gzip\n" << gzip;
            EXPECT_EQ(status_of(reply_as(uid, "HEAD", target.target)), status) << label << " HEAD";
        }
    }
}

} // namespace
