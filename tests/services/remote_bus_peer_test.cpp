// An installation of ours is no remote unit: a remote bus source pointed at its device data
// service (the data stream on the remote-bus port) fails, and the line before the failure says
// what it met.
#include "configuration/configuration_log_capture.hpp"
#include "service_fixture.hpp"
#include "services/service_tcp_configurable.hpp"
#include "sources/bus/source_bus.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace services_test;
using QTX::veltra::configurable_server;

TEST(RemoteBusPeer, OurOwnDataServiceIsNoUnit) {
    hub_feed feed{{"Hips", "Head"}};
    io_loop loop;
    auto server = start_server<configurable_server>(loop, feed.hub);
    const int port = std::stoi(port_of(server));

    // Frames flow while the source tries, as they do on a unit that is reading.
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        for (int seed = 0; publishing; ++seed) {
            feed.publish(seed);
            std::this_thread::sleep_for(5ms);
        }
    });
    config_test::log_capture log;
    auto client_hub = std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>());
    bool connected = true;
    {
        QTX::veltra::source::bus source(client_hub);
        connected = source.connect_to_source("127.0.0.1", {{"port", port}});
    }
    publishing = false;
    publisher.join();
    stop_server(loop, server);

    EXPECT_FALSE(connected);
    const auto lines = log.take();
    const std::string expected = "remote data source at 127.0.0.1, port " + std::to_string(port) +
                                 R"(: unexpected answer to "connect")";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
        return line.text == expected;
    })) << expected;
}

} // namespace
