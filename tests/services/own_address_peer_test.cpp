// A program of another user of this machine that reaches a service on one of the machine's own
// addresses from another of them is of this machine, whether or not its socket is still there
// when the service asks whose it was: closing straight after sending gets it nothing that
// waiting for the reply would not.

#include "lua/lua_state.hpp"
#include "net/common/foreign_user_client.hpp"
#include "net/common/private_network.hpp"
#include "service_fixture.hpp"
#include "services/http/service_http.hpp"
#include "services/service_tcp_configurable.hpp"

#include <boost/asio/post.hpp>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace services_test;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

constexpr const char* kServed = "10.9.0.1";
constexpr const char* kClient = "10.9.0.2";
// A range the machine keeps as a whole, of which no interface holds the clients' address.
constexpr const char* kKeptRange = "10.10.0.1/24";
constexpr const char* kClientInRange = "10.10.0.5";

std::string console_post(const std::string& chunk) {
    return std::string("POST /x.console HTTP/1.1\r\nHost: ") + kServed +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(chunk.size()) +
           "\r\n\r\n" + chunk;
}

// The console and the HTTP service on the first address, their chunks counting in one Lua state.
struct served_here {
    hub_feed feed{{}};
    std::shared_ptr<QTX::veltra::lua_state> lua = std::make_shared<QTX::veltra::lua_state>();
    io_loop loop;
    std::shared_ptr<QTX::veltra::console_server> console;
    std::shared_ptr<QTX::veltra::http_service> http;

    served_here() {
        loop.call([&] {
            console = std::make_shared<QTX::veltra::console_server>(loop.context.get_executor(),
                                                                    lua, kServed, 0, feed.hub);
            console->start();
            http = std::make_shared<QTX::veltra::http_service>(loop.context.get_executor(),
                                                               feed.hub, lua, kServed, 0);
            http->start();
            lua->command_line("ran = 0", "test");
            return 0;
        });
    }
    ~served_here() {
        loop.call([&] {
            console->stop();
            http->stop();
            return 0;
        });
        loop.join();
    }
    int runs() {
        return loop.call(
            [&] { return std::stoi(lua->command_line("return ran", "test").substr(1)); });
    }
};

TEST(OwnAddressPeers, AnotherUserFromASecondAddressRunsNothingEvenClosingAtOnce) {
    if (!QTX::test::can_switch_user()) {
        GTEST_SKIP() << "the test must run as root to connect as another user";
    }
    const std::string chunk = "ran = ran + 1 return 'ran'";
    const auto failure = QTX::test::in_private_network({kServed, kClient, kKeptRange}, [&] {
        served_here services;
        const tcp::endpoint console(make_address(kServed),
                                    services.console->local_endpoint().port());
        const tcp::endpoint http(make_address(kServed), services.http->port());
        const struct {
            const char* name;
            tcp::endpoint server;
            std::string request;
            // What the service's own user's request gets back.
            std::string served;
        } services_cases[] = {
            {"console", console, framed(chunk), "ran"},
            {"http", http, console_post(chunk), "HTTP/1.1 200"},
        };
        // Closing at once, the client is gone by the time the service looks at it: the service's
        // thread is held until then.
        const struct {
            const char* name;
            std::chrono::milliseconds bound;
            bool gone_first;
        } ways[] = {
            {"closing at once", std::chrono::milliseconds(0), true},
            {"waiting for the reply", std::chrono::seconds(20), false},
        };
        for (const auto& service : services_cases) {
            for (const auto& way : ways) {
                for (const char* source : {kClient, kClientInRange}) {
                    const std::string label =
                        std::string(service.name) + ", " + way.name + ", from " + source;
                    std::promise<void> release;
                    if (way.gone_first) {
                        boost::asio::post(services.loop.context,
                                          [held = release.get_future().share()] { held.wait(); });
                    }
                    const auto other =
                        QTX::test::exchange_as(QTX::test::kNobody, make_address(source),
                                               service.server, service.request, false, way.bound);
                    if (way.gone_first) {
                        release.set_value();
                    }
                    EXPECT_TRUE(other.connected) << label;
                    EXPECT_EQ(other.received.find(service.served), std::string::npos) << label;
                    // The service's own user, from the same address: served, and after the other's
                    // connection, whose chunk would have run by then.
                    const auto own = QTX::test::exchange_as(::geteuid(), make_address(source),
                                                            service.server, service.request, true);
                    EXPECT_NE(own.received.find(service.served), std::string::npos)
                        << label << ": " << own.received;
                    EXPECT_EQ(services.runs(), 1) << label;
                    services.loop.call(
                        [&] { return services.lua->command_line("ran = 0", "test"); });
                }
            }
        }
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

} // namespace
