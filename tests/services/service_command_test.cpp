#include "service_fixture.hpp"
#include "services/http/http_service_fixture.hpp"
#include "services/service_command_fixture.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace services_test;

// The IPv4 address a socket listens on at the port, as the kernel lists it ("0100007F" for
// 127.0.0.1, "00000000" for every address); empty when nothing listens there.
std::string listening_address(unsigned short port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.substr(local.find(':') + 1) == wanted) {
            return local.substr(0, local.find(':'));
        }
    }
    return {};
}

// Runs for a third of a second of processor time, far past the interruption's grace and its
// instruction count, then says so.
constexpr const char* kLongChunk =
    "local t = os.clock() local n = 0 while os.clock() - t < 0.3 do n = n + 1 end "
    "return n > 1000 and 'done'";

using ServiceCommand = service_command_fixture;

TEST_F(ServiceCommand, NamesAreMatchedExactlyAndEachPortServesOnce) {
    const auto port = serve("console");
    ASSERT_NE(port, 0);
    const struct {
        std::string name;
        long port;
        std::string reply;
    } cases[] = {
        {"console", port, "nil\n"},
        {"Console", 0, "nil\n"},
        {"device", 0, "nil\n"},
        {"", 0, "nil\n"},
        {"monitor", 0, "monitor\n0\n"},
        {"device_configurable", 0, "device_configurable\n0\n"},
        {"device_preview", 0, "device_preview\n0\n"},
        {"device_sensor", 0, "device_sensor\n0\n"},
        {"device_raw", 0, "device_raw\n0\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service(c.name, c.port), c.reply) << c.name;
    }
    EXPECT_EQ(core->control_group().size(), 1u);
    EXPECT_EQ(core->data_group().size(), 5u);
    // A refusal is no failure of the system: nothing is logged.
    EXPECT_TRUE(capture->take().empty());
}

TEST_F(ServiceCommand, TheBindSettingKeepsServicesOnLoopback) {
    const struct {
        const char* value;
        std::string address;
    } cases[] = {
        {"1", "0100007F"},
        {"0", "00000000"},
        {"not a number", "00000000"},
        {nullptr, "00000000"},
    };
    for (const auto& c : cases) {
        if (c.value != nullptr) {
            core->get_shared_data()->write_system_nvp("_bind_local_service", c.value);
        }
        const auto port = serve("device_raw");
        ASSERT_NE(port, 0);
        EXPECT_EQ(listening_address(port), c.address) << (c.value ? c.value : "unset");
    }
}

TEST_F(ServiceCommand, APortIsTakenModulo65536) {
    // Another program may take a free port before the service binds it: then another port.
    unsigned short port = 0;
    std::string answer = "nil\n";
    for (int attempt = 0; attempt < 5 && answer == "nil\n"; ++attempt) {
        port = free_port();
        answer = service("console", 65536L + port);
    }
    EXPECT_EQ(answer, "console\n" + std::to_string(65536L + port) + "\n");
    EXPECT_FALSE(listening_address(port).empty());
}

struct ServicesRunning : ServiceCommand {
    std::future<void> run_async() {
        return std::async(std::launch::async, [this] { core->run(); });
    }
};

TEST_F(ServicesRunning, StateChangesReachDataClientsAndAQuitEndsEverything) {
    const auto console = serve("console");
    const auto states = serve("device_configurable");
    const auto monitor = serve("monitor");
    ASSERT_NE(console, 0);
    ASSERT_NE(states, 0);
    ASSERT_NE(monitor, 0);
    auto running = run_async();

    // The client reads until the quit closes its connection.
    peer_process state_client({"/usr/bin/python3", service_data("stream_client.py"),
                               std::to_string(states), "state", "0", "1000",
                               "<state binary=\"1\"/>"});
    EXPECT_EQ(next_line(state_client).rfind("text <?xml", 0), 0u);
    EXPECT_EQ(next_line(state_client), "joined");
    // The client printed that once its request was sent; the server may not have read it yet.
    // It has joined once a marker announced from here reaches it, and markers are skipped after.
    const std::string marker = "state " + std::to_string(state_change::SetPoseMarker);
    ASSERT_TRUE(QTX::test::wait_for(
        [&] {
            core->get_shared_data()->set_state_change(state_change(state_change::SetPoseMarker));
            return state_client.read_line(200ms) == marker;
        },
        kLineWait));
    const auto next_state = [&] {
        auto line = next_line(state_client);
        while (line == marker) {
            line = next_line(state_client);
        }
        return line;
    };
    // Clients that never finish their handshakes, and a chunk that never ends.
    raw_client silent(std::to_string(states));
    raw_client opening(std::to_string(monitor));
    opening.send("GET /");
    // The endless chunk says when it has begun.
    std::promise<void> looping;
    boost::signals2::scoped_connection watching =
        core->get_shared_data()->connect_state_listener([&](const state_change& change) {
            if (change.code == state_change::User) {
                looping.set_value();
            }
        });
    peer_process console_client({"/usr/bin/python3", service_data("console_client.py"),
                                 std::to_string(console), "manager:trigger_state_change(4, '')",
                                 "manager:trigger_state_change(15, '') while true do end"});
    EXPECT_EQ(next_line(console_client).rfind("text <?xml", 0), 0u);
    EXPECT_EQ(next_line(console_client), "sent");
    EXPECT_EQ(next_line(console_client), "reply 0 ");
    EXPECT_EQ(next_state(), "state 4");
    EXPECT_EQ(next_line(console_client), "sent");
    ASSERT_EQ(looping.get_future().wait_for(kLineWait), std::future_status::ready);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(core->command_quit());
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    running.get();
    // Ended by the quit, not by any client's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_EQ(next_line(console_client).rfind("reply 1 interrupted", 0), 0u);
    EXPECT_TRUE(silent.closed_within(kLineWait));
    EXPECT_TRUE(opening.closed_within(kLineWait));
    EXPECT_EQ(console_client.wait(kLineWait), 0);
    EXPECT_EQ(state_client.wait(kLineWait), 0);
    EXPECT_TRUE(state_client.output().ends_with("closed\n")) << state_client.output();
}

// Services a chunk makes after the manager's quit, on either loop: the quit has stopped the
// services there were, so these are stopped as they are made, or the run would never end.
TEST_F(ServicesRunning, ServicesMadeAfterTheQuitAreStoppedAndTheRunEnds) {
    const auto console = serve("console");
    ASSERT_NE(console, 0);
    const unsigned short later[] = {free_port(), free_port(), free_port()};
    auto running = run_async();

    raw_client client(std::to_string(console));
    ASSERT_FALSE(client.read_message().empty());
    client.send(framed("manager:quit() manager:service('console', " + std::to_string(later[0]) +
                       ") manager:service('http', " + std::to_string(later[1]) +
                       ") manager:service('monitor', " + std::to_string(later[2]) + ")"));
    const bool ended = running.wait_for(kLineWait) == std::future_status::ready;
    if (!ended) {
        // A second quit stops them all, so that the test itself ends.
        core->command_quit();
    }
    running.get();
    EXPECT_TRUE(ended);
    for (const auto port : later) {
        EXPECT_TRUE(listening_address(port).empty()) << port;
    }
}

TEST_F(ServicesRunning,
       AClientsQuitOrRestartBreaksNoLaterChunkWhileTheManagersQuitStillInterrupts) {
    core->get_shared_data()->write_system_nvp("_bind_local_service", "1");
    const auto console = serve("console");
    const auto http = serve("http");
    ASSERT_NE(console, 0);
    ASSERT_NE(http, 0);
    write("long.lua", kLongChunk);
    const auto started = data / "started";
    auto running = run_async();

    // Posted as any console client may, each code the manager itself announces when it quits.
    peer_process client({"/usr/bin/python3", service_data("console_client.py"),
                         std::to_string(console), "return manager:trigger_state_change(5, '')",
                         "return manager:trigger_state_change(6, 'again')", kLongChunk});
    EXPECT_EQ(next_line(client).rfind("text <?xml", 0), 0u);
    for (const char* expected : {"reply 0 true\\n", "reply 0 true\\n", "reply 0 done\\n"}) {
        EXPECT_EQ(next_line(client), "sent");
        EXPECT_EQ(next_line(client), expected);
    }
    EXPECT_EQ(client.wait(kLineWait), 0);
    // The HTTP service's pages run in the same state.
    const auto page = http_service_test::parse_reply(
        QTX::test::run_peer({"/usr/bin/curl", "-s", "-i", "--max-time", "20",
                             "http://127.0.0.1:" + std::to_string(http) + "/long.lua"})
            .output);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "done\n");

    // The manager's own quit still ends a chunk that never ends.
    peer_process endless({"/usr/bin/python3", service_data("console_client.py"),
                          std::to_string(console),
                          "io.open('" + started.string() + "', 'w'):close() while true do end"});
    EXPECT_EQ(next_line(endless).rfind("text <?xml", 0), 0u);
    EXPECT_EQ(next_line(endless), "sent");
    ASSERT_TRUE(QTX::test::wait_for([&] { return std::filesystem::exists(started); }, kLineWait));
    EXPECT_TRUE(core->command_quit());
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    running.get();
    EXPECT_EQ(next_line(endless).rfind("reply 1 interrupted, the service is stopping", 0), 0u);
    EXPECT_EQ(endless.wait(kLineWait), 0);
}

} // namespace
