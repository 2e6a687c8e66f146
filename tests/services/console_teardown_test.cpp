// The console's end with the manager's: its listener and sessions live on the console's own loop,
// but what holds them may wait on another loop when the run ends.
#include "foundation/scoped_environment.hpp"
#include "service_fixture.hpp"
#include "services/service_command_fixture.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

using namespace services_test;

using ConsoleTeardown = service_command_fixture;
using test_support::scoped_environment;

// A handler that fails ends the run before a quit from another thread had the console stopped:
// the stop left queued on the core loop still holds the console when the manager goes, and its
// sockets and timers must go before the loop they belong to.
TEST_F(ConsoleTeardown, AStopLeftQueuedByARunThatFailedGoesBeforeTheConsolesLoop) {
    // No browsing of the real network: a run that ends at once would wait for it.
    const scoped_environment no_browsing("VELTRA_ENABLE_REMOTE_BUS", "0");
    const auto console = serve("console");
    ASSERT_NE(console, 0);
    boost::asio::post(core->control_group().context(),
                      [] { throw std::runtime_error("handler failed"); });
    // From this thread, not the core thread: the stops are queued behind the failing handler.
    EXPECT_TRUE(core->command_quit());
    EXPECT_THROW(core->run(), std::runtime_error);
    core.reset();
}

} // namespace
