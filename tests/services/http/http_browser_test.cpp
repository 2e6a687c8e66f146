// The unit's HTTP and WebSocket ports as a web page in headless Chromium meets them, with foreign
// names mapped to loopback as DNS rebinding would: another site's page runs nothing and reads
// nothing, a page on a rebinding name gets nothing, the unit's own page (on a listed name) gets
// everything.

#include "manager/service_maker.hpp"
#include "net/common/browser_page.hpp"
#include "net/wire/url_decode.hpp"
#include "services/http/http_service_fixture.hpp"
#include "services/register_services.hpp"
#include "services/tcp/tcp_server.hpp"

namespace {

using namespace http_service_test;
using QTX::test::headless_chromium;
using QTX::test::result_receiver;
using QTX::test::static_site;

const std::string kResolverRules =
    "--host-resolver-rules=MAP evil.example 127.0.0.1, MAP unit.example 127.0.0.1";

// Runs the probes and reports their outcomes to the receiver: the status and body a fetch got,
// "blocked" when the browser gave the page nothing, "open" or "refused" for a WebSocket.
std::string probe_page(const std::string& console, const std::string& listing,
                       const std::string& stream, const std::string& other_stream,
                       const std::string& receiver_port) {
    return R"(<!doctype html><html><body><script>
const out = {};
const probe = async (name, run) => {
  try { out[name] = await run(); } catch (e) { out[name] = 'blocked'; }
};
const socket = (url) => new Promise((resolve) => {
  const ws = new WebSocket(url);
  const timer = setTimeout(() => resolve('timeout'), 10000);
  ws.onopen = () => { clearTimeout(timer); ws.close(); resolve('open'); };
  ws.onerror = () => { clearTimeout(timer); resolve('refused'); };
});
(async () => {
  await probe('console', () => fetch(')" +
           console + R"(', {method: 'POST', body: 'runs = runs + 1 return "ran"'})
      .then(async (r) => r.status + ' ' + await r.text()));
  await probe('listing', () => fetch(')" +
           listing + R"(').then(async (r) => r.status + ' ' + await r.text()));
  out.stream = await socket(')" +
           stream + R"(');
  out.other_stream = await socket(')" +
           other_stream + R"(');
  location.href = 'http://127.0.0.1:)" +
           receiver_port + R"(/result?' + encodeURIComponent(JSON.stringify(out));
})();
</script></body></html>)";
}

class HttpBrowser : public http_service_fixture {
protected:
    void SetUp() override {
        http_service_fixture::SetUp();
        if (!QTX::test::chromium_installed()) {
            GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it); the "
                            "browser tests do not run";
        }
        feed.hub->write_system_nvp(QTX::veltra::http_service::kAllowHostSetting,
                                   std::string("unit.example"));
        write(web / "sub" / "readme.txt", "hello");
        start();
        lua_run("runs = 0");
        // The monitor as the service command makes it, with the same settings.
        QTX::veltra::register_services();
        monitor = loop.call([&] {
            QTX::veltra::service_site site;
            site.executor = loop.context.get_executor();
            site.address = "127.0.0.1";
            site.hub = feed.hub;
            site.lua = lua;
            auto made = QTX::veltra::find_service_maker("monitor")->make(site);
            made->start();
            return std::dynamic_pointer_cast<QTX::veltra::tcp_server_base>(made);
        });
        ASSERT_TRUE(monitor);
    }
    void TearDown() override {
        if (monitor) {
            loop.call([&] {
                monitor->stop();
                monitor.reset();
                return 0;
            });
        }
        http_service_fixture::TearDown();
    }

    std::string unit_port() const { return std::to_string(service->port()); }
    std::string monitor_port() const { return std::to_string(monitor->local_endpoint().port()); }
    int runs() { return std::stoi(lua_run("return runs").substr(1)); }

    // Opens the URL and gives what its page reported.
    std::string report(headless_chromium& chromium, result_receiver& receiver,
                       const std::string& url) {
        chromium.open(url, {kResolverRules});
        const auto line = receiver.wait(90s);
        if (!line) {
            return "the page reported nothing";
        }
        std::string decoded;
        QTX::http::url_decode(line->substr(0, line->rfind(' ')), decoded);
        return decoded.substr(decoded.find('?') + 1);
    }

    std::shared_ptr<QTX::veltra::tcp_server_base> monitor;
};

TEST_F(HttpBrowser, AnotherSitesPageRunsNothingAndReadsNothing) {
    result_receiver receiver;
    headless_chromium chromium("foreign");
    std::ofstream(chromium.folder() / "evil.html")
        << probe_page("http://evil.example:" + unit_port() + "/x.console",
                      "http://127.0.0.1:" + unit_port() + "/sub/?json",
                      "ws://127.0.0.1:" + monitor_port() + "/stream",
                      "ws://evil.example:" + monitor_port() + "/stream", receiver.port());
    static_site site(chromium.folder());
    ASSERT_FALSE(site.port().empty()) << "python's HTTP server did not start";
    const std::string outcome =
        report(chromium, receiver, "http://evil.example:" + site.port() + "/evil.html");
    EXPECT_EQ(outcome, "{\"console\":\"blocked\",\"listing\":\"blocked\","
                       "\"stream\":\"refused\",\"other_stream\":\"refused\"}");
    EXPECT_EQ(runs(), 0);
}

TEST_F(HttpBrowser, TheUnitsOwnPageOnAListedNameGetsEverything) {
    result_receiver receiver;
    write(web / "own.html",
          probe_page("/x.console", "http://localhost:" + unit_port() + "/sub/?json",
                     "ws://unit.example:" + monitor_port() + "/stream",
                     "ws://127.0.0.1:" + monitor_port() + "/stream", receiver.port()));
    headless_chromium chromium("own");
    const std::string outcome =
        report(chromium, receiver, "http://unit.example:" + unit_port() + "/own.html");
    EXPECT_NE(outcome.find("\"console\":\"200 {"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("ran"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("\"listing\":\"200 {"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("readme.txt"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("\"stream\":\"open\",\"other_stream\":\"open\""), std::string::npos)
        << outcome;
    EXPECT_EQ(runs(), 1);
}

// DNS rebinding proper: the page itself comes from the unit's port under a foreign name, so its
// requests would be same-origin. The unit does not answer that name at all.
TEST_F(HttpBrowser, APageOnARebindingNameIsNotServed) {
    write(web / "own.html", "<!doctype html><p>the unit's page</p>");
    headless_chromium chromium("rebound");
    auto& browser = chromium.open("http://evil.example:" + unit_port() + "/own.html",
                                  {kResolverRules, "--dump-dom"});
    ASSERT_TRUE(browser.wait(90s).has_value()) << browser.output();
    EXPECT_NE(browser.output().find("421 Misdirected Request"), std::string::npos)
        << browser.output();
    EXPECT_EQ(browser.output().find("the unit's page"), std::string::npos) << browser.output();
}

// A page that puts a Lua page of the unit on itself as an image, then reports that the image
// request ended.
std::string image_page(const std::string& image, const std::string& receiver_port) {
    return R"(<!doctype html><html><body><img id="image" src=")" + image + R"("><script>
const report = (what) => {
  location.href = 'http://127.0.0.1:)" +
           receiver_port + R"(/result?' + what;
};
const image = document.getElementById('image');
image.onload = () => report('loaded');
image.onerror = () => report('ended');
if (image.complete) report('ended');
</script></body></html>)";
}

// Another port of this host is the same site to a browser, not the same origin: its page runs no
// Lua page of the unit. The unit's own page does, so the probe is seen to work.
TEST_F(HttpBrowser, APageOfAnotherPortOfThisHostRunsNoLuaPage) {
    const fs::path marker = root / "marker";
    write(web / "mark.lua",
          "runs = runs + 1 io.open('" + marker.string() + "', 'w'):close() return 'marked'");
    {
        result_receiver receiver;
        headless_chromium chromium("same-site");
        std::ofstream(chromium.folder() / "image.html")
            << image_page("http://127.0.0.1:" + unit_port() + "/mark.lua", receiver.port());
        static_site site(chromium.folder());
        ASSERT_FALSE(site.port().empty()) << "python's HTTP server did not start";
        EXPECT_EQ(report(chromium, receiver, "http://127.0.0.1:" + site.port() + "/image.html"),
                  "ended");
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(runs(), 0);
    }
    result_receiver receiver;
    headless_chromium chromium("own-image");
    write(web / "image.html", image_page("/mark.lua", receiver.port()));
    EXPECT_EQ(report(chromium, receiver, "http://127.0.0.1:" + unit_port() + "/image.html"),
              "ended");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(runs(), 1);
}

} // namespace
