/*
 * Runs the bus probe against an emulated unit on the loopback address and checks both outcomes.
 * One test walks several unit versions and inspects the messages the emulator recorded; the other
 * breaks one option at a time, expects the probe to fail and bounds the time it takes. Every case
 * builds its own emulator, so recorded messages do not mix between cases.
 */
#include "sources/bus_protocol.hpp"
#include "sources/remote_bus_probe.hpp"
#include "sources/remote_unit_emulator.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace {

namespace bp = QTX::veltra::bus_protocol;
using namespace std::chrono_literals;
using QTX::zeroconf::ip::service_info;
using remote_unit_test::emulator_options;
using remote_unit_test::remote_unit_emulator;

service_info unit_at(std::uint16_t port) {
    service_info unit;
    unit.hostname = "unit7";
    unit.port = port;
    unit.address = boost::asio::ip::make_address_v4("127.0.0.1");
    return unit;
}

// The probe allows 100 ms a step; a machine busy with other tests may miss that once, so a
// healthy unit gets a few tries.
bool probe_healthy(const remote_unit_emulator& unit) {
    // Failed attempts leave their messages in the emulator too, so later checks on received()
    // cover every attempt made.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (QTX::veltra::connect_to_remote_bus(unit_at(unit.port()))) {
            return true;
        }
    }
    return false;
}

TEST(RemoteBusProbe, SpeaksTheFormOfTheUnitsVersion) {
    const struct {
        const char* version;
        bool json;
    } cases[] = {{"2.5.2", false}, {"2.9.9", false}, {"3.0.0", true}, {"4.2.0", true}};
    // The cases sit on both sides of 3.0: 2.9.9 must still get text commands, 3.0.0 already JSON.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        emulator_options options;
        options.version = c.version;
        remote_unit_emulator unit(options);
        ASSERT_TRUE(probe_healthy(unit));
        // Commands are recorded on the emulator's thread, so the list is read only once "close"
        // has shown up there.
        ASSERT_TRUE(unit.wait_for_command("close", 10s));
        for (const auto& message : unit.received()) {
            if (message.type == "command") {
                EXPECT_EQ(bp::is_json(message.text), c.json) << message.text;
                EXPECT_TRUE(message.entries.size() == 1) << message.text;
            } else {
                // Whatever is not a command must be exactly the raw request, in either form.
                EXPECT_EQ(message.text, bp::raw_request());
            }
        }
    }
}

TEST(RemoteBusProbe, FailsWhereTheUnitDoesNotAnswerAsOneOfOurs) {
    const struct {
        const char* name;
        std::function<void(emulator_options&)> set;
    } cases[] = {
        {"no greeting", [](auto& o) { o.version.reset(); }},
        {"connect refused", [](auto& o) { o.error_on["connect"] = "busy"; }},
        {"no host name", [](auto& o) { o.hostname.clear(); }},
        {"connect unanswered", [](auto& o) { o.stall_on.insert("connect"); }},
        {"close unanswered", [](auto& o) { o.stall_on.insert("close"); }},
        {"huge answer", [](auto& o) { o.huge_length_on.insert("connect"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator_options options;
        c.set(options);
        remote_unit_emulator unit(options);
        // Taken after the emulator is up, so its setup does not count against the bound.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(QTX::veltra::connect_to_remote_bus(unit_at(unit.port())));
        // Each step waits 100 ms at most; the whole probe stays well within a second.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }

    // Nothing listens on a port that was just given back.
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor closed(context,
                                          {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    // Port 0 made the system pick a free port. Its number must be read before close(), as a closed
    // acceptor has no local endpoint.
    const auto port = closed.local_endpoint().port();
    closed.close();
    EXPECT_FALSE(QTX::veltra::connect_to_remote_bus(unit_at(port)));
}

} // namespace
