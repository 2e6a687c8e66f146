// The console while another thread of the service is held. A unit that answers each step of its
// opening late, within the time each step is given, holds manager:connect on the core thread for
// seconds; a client that connects meanwhile is greeted at once and served once the connect ends.
// The data loop, which a large request would hold up, serves none of the console's connections.
#include "lua/lua_state.hpp"
#include "service_fixture.hpp"
#include "services/common/service.hpp"
#include "services/service_command_fixture.hpp"
#include "sources/remote_unit_emulator.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace services_test;
using QTX::veltra::lua_state;
using remote_unit_test::emulator_options;
using remote_unit_test::remote_unit_emulator;

constexpr const char* kConnectUnit = R"(
local unit = manager:insert("Remote", true, "", "")
unit.source = "bus://127.0.0.1:port=UNIT_PORT"
local node = manager:insert("Node01", false, "", "")
node.source = "bus://127.0.0.1/Node01"
node.parent = "Remote"
return manager:connect("")
)";

using ConsoleDuringConnect = service_command_fixture;

TEST_F(ConsoleDuringConnect, AClientIsGreetedWhileAConnectWaitsOnAUnit) {
    emulator_options options;
    // Its greeting in two parts, then no answer to "connect": both within their time-outs.
    options.greeting_pause = 2s;
    options.stall_on = {"connect"};
    remote_unit_emulator unit(options);
    const auto console = serve("console");
    ASSERT_NE(console, 0);
    auto running = std::async(std::launch::async, [this] { core->run(); });
    const std::string greeting =
        QTX::veltra::Service::description::type_to_xml(QTX::veltra::Service::console);

    raw_client connecting(std::to_string(console));
    ASSERT_EQ(connecting.read_message(), greeting);
    std::string script = kConnectUnit;
    boost::algorithm::replace_all(script, "UNIT_PORT", std::to_string(unit.port()));
    connecting.send(framed(script));
    // The core thread now waits for the answer that never comes, for seconds.
    ASSERT_TRUE(unit.wait_for_command("connect", kLineWait));

    raw_client newcomer(std::to_string(console));
    EXPECT_EQ(newcomer.read_message(), greeting);
    // Greeted while the connect still waited: its reply had not come yet.
    EXPECT_FALSE(connecting.read_exactly(1, 1ms));
    newcomer.send(framed("return 'served'"));
    EXPECT_EQ(connecting.read_message(), std::string(1, lua_state::status_done) + "false\n");
    EXPECT_EQ(newcomer.read_message(), std::string(1, lua_state::status_done) + "served\n");

    EXPECT_TRUE(core->command_quit());
    ASSERT_EQ(running.wait_for(kLineWait), std::future_status::ready);
    running.get();
    EXPECT_TRUE(newcomer.closed_within(kLineWait));
}

// Neither the core thread nor the data loop serves the console's connections: with both held, a
// client is greeted and its request read; the reply comes once the core thread is free, though
// the data loop is still held.
TEST_F(ConsoleDuringConnect, TheConsoleIsServedWhileTheCoreThreadAndTheDataLoopAreHeld) {
    const auto console = serve("console");
    ASSERT_NE(console, 0);
    auto running = std::async(std::launch::async, [this] { core->run(); });
    const auto data_loop = hold_loop(core->data_group().context());
    auto core_thread = hold_loop(core->control_group().context());

    raw_client client(std::to_string(console));
    EXPECT_EQ(client.read_message(),
              QTX::veltra::Service::description::type_to_xml(QTX::veltra::Service::console));
    client.send(framed("return 'served'"));
    core_thread->set_value();
    EXPECT_EQ(client.read_message(), std::string(1, lua_state::status_done) + "served\n");

    data_loop->set_value();
    EXPECT_TRUE(core->command_quit());
    ASSERT_EQ(running.wait_for(kLineWait), std::future_status::ready);
    running.get();
    EXPECT_TRUE(client.closed_within(kLineWait));
}

} // namespace
