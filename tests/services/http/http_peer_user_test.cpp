// The routes that run Lua serve programs of this machine only when they run as the service's own
// user, root or a listed user; files stay open to every user.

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

    // The status of one request made by a program of the user.
    int status_as(uid_t uid, const std::string& method, const std::string& target,
                  const std::string& body = {}) {
        const std::string request =
            method + " " + target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        const auto outcome = QTX::test::exchange_as(
            uid, {boost::asio::ip::make_address("127.0.0.1"), service->port()}, request);
        if (!outcome.connected || !outcome.received.starts_with("HTTP/1.1 ")) {
            return 0;
        }
        return std::stoi(outcome.received.substr(9, 3));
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

} // namespace
