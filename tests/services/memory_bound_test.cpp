// Memory a peer can make the services hold by what it announces: a framed length sizes nothing
// before its bytes arrive, so hundreds of connections that announce large requests and send
// nothing more leave the process near its size.
#include "foundation/descriptor_limit.hpp"
#include "lua/lua_state.hpp"
#include "service_fixture.hpp"
#include "services/service_tcp_configurable.hpp"

#include <gtest/gtest.h>

namespace {

using namespace services_test;
using namespace QTX::veltra;

std::string framed_length(std::uint32_t size) {
    return {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
            static_cast<char>(size >> 8), static_cast<char>(size)};
}

TEST(MemoryBound, AnnouncedLengthsSizeNothingBeforeTheirBytesArrive) {
    // 350 connections, each with its client's socket and event loop and the server's socket.
    constexpr rlim_t kDescriptorsNeeded = 4096;
    const test_support::descriptors_raised descriptors;
    if (descriptors.in_force() < kDescriptorsNeeded) {
        GTEST_SKIP() << "the test holds up to " << kDescriptorsNeeded
                     << " open descriptors; the hard limit here allows " << descriptors.in_force();
    }
    hub_feed feed{{"Hips"}};
    io_loop loop;
    auto configurable = start_server<configurable_server>(loop, feed.hub);
    auto console = start_server<console_server>(loop, std::make_shared<lua_state>());
    const struct {
        std::string port;
        std::size_t clients;
        // The largest request each service reads: what a careless reader would size at once.
        std::uint32_t announced;
    } cases[] = {
        {port_of(configurable), 300, 1u << 20},
        {port_of(console), 50, 8u << 20},
    };
    // Cases that would hold 550 MB if every announcement sized a buffer, and about 40 MB if each
    // waiting connection held a large first read step (the test's own clients included).
    const auto before = resident_bytes();
    std::vector<std::unique_ptr<raw_client>> clients;
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.clients; ++i) {
            auto& client = *clients.emplace_back(std::make_unique<raw_client>(c.port));
            // The description first: both services read requests only after sending it.
            ASSERT_FALSE(client.read_message().empty());
            client.send(framed_length(c.announced));
        }
    }
    // The servers read every header within moments.
    const auto growth = resident_growth(before, 2s);
    EXPECT_LT(growth, std::size_t{20} << 20) << "resident size grew by " << growth / 1024 << " KiB";
    // Every connection still waits for its bytes: a handshake within its time keeps its place
    // while the service has room.
    EXPECT_TRUE(QTX::test::wait_for([&] {
        return loop.call([&] { return configurable->connections(); }) == cases[0].clients;
    }));
    EXPECT_EQ(loop.call([&] { return console->size(); }), cases[1].clients);
    clients.clear();
    stop_server(loop, configurable);
    stop_server(loop, console);
}

} // namespace
