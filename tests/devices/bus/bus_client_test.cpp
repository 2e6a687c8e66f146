/*
 * Drives the client against simulated controllers and checks both sides of each exchange: what the
 * client returns, and what bytes or state reached the simulator. Faults set on a controller, keyed
 * by command code, replace or suppress its replies, so failures can be staged one command at a
 * time. Requests need a connected client that is not streaming; request_commands() lists them once
 * for the two tests that check their refusal in the wrong state.
 */
#include "devices/bus/bus_sim_fixture.hpp"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace bus_test {
namespace {

using bytes = std::vector<std::uint8_t>;
using QTX::usb::utility::make_checksum;

class Client : public SimBus {};

TEST_F(Client, ConnectsReadsTheControllerEepromAndShowsIt) {
    auto& c = add_suit(3);
    BusClient client;
    EXPECT_FALSE(client.is_connected());
    ASSERT_TRUE(client.connect(0));
    EXPECT_TRUE(client.is_connected());
    EXPECT_FALSE(client.is_reading());
    EXPECT_EQ(c.bridge.baud_rate, 6000000u);
    // State 4 is the second byte of the last pair, {7, 4}, in the traffic checked below: each
    // request here is a command byte followed by an argument byte.
    EXPECT_EQ(c.led, 4);
    BusClient::led_status led{};
    EXPECT_TRUE(client.get_controller_led(led));
    EXPECT_EQ(led, BusClient::led_status::connected);
    EXPECT_EQ(client.get_uuid(), std::string(c.eeprom.uuid, 36));
    // The probe's ping, then the client's own ping, EEPROM read and LED.
    EXPECT_EQ(simulator.written(0), (bytes{1, 0, 1, 0, 14, 0, 7, 4}));

    // Closing must switch the LED off while the port is still open, and it also forgets the UUID
    // read at connect.
    EXPECT_TRUE(client.close());
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(c.led, 0) << "close turns the connected LED off";
    EXPECT_FALSE(c.open);
    EXPECT_EQ(client.get_uuid(), "");
}

TEST_F(Client, ConnectToAnyDeviceAndFailures) {
    add_suit(1);
    BusClient client;
    // An index of -1 takes any device, while 3 fails below because just one controller exists.
    EXPECT_TRUE(client.connect(-1));
    client.close();
    EXPECT_FALSE(client.connect(3)) << "no such device";

    // The probe's ping passes, the client's ping reports a controller that is not ready.
    simulator.controller(0).faults.replies[1] = {{0, 0, 0, 0}, {1, 0, 0, 0}};
    simulator.clear_traffic();
    EXPECT_FALSE(client.connect(0));
    // A controller that answers "not ready" is not asked again, unlike one that stays silent,
    // which is retried below.
    EXPECT_EQ(simulator.written(0), (bytes{1, 0, 1, 0})) << "no second ping";
    client.close();

    // The client's ping goes unanswered: five attempts.
    simulator.controller(0).faults.replies[1] = {{0, 0, 0, 0}, {}, {}, {}, {}, {}};
    simulator.clear_traffic();
    EXPECT_FALSE(client.connect(0));
    // Six pairs: one ping from the probe, which is answered, and the five unanswered attempts of
    // the client.
    EXPECT_EQ(simulator.written(0), (bytes{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
}

TEST_F(Client, ListsControllers) {
    add_suit(1);
    // The silent controller sits at index 1. It is left out of the list, but the one after it
    // keeps index 2, so the numbers stay valid for connect.
    simulator.add_controller().faults.silent = true;
    add_suit(2);
    const auto devices = BusClient::EnumerateDevice();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (std::pair<std::uint64_t, std::string>{0, ""}));
    EXPECT_EQ(devices[1], (std::pair<std::uint64_t, std::string>{2, ""}));
}

TEST_F(Client, EnumerationReplies) {
    // A reply is a count followed by two bytes per node, the first being its id. Names count from
    // one, so id 5 becomes "Node06". node_list_size is the count the client reports in its status
    // afterwards, which can differ from the size of the returned map: ids {4, 4} leave one map
    // entry but a count of 2, and an id of 64 leaves the earlier node in the map but a count of 0.
    struct enumerate_case {
        const char* name;
        bytes reply;
        bool result;
        BusClient::node_list nodes;
        std::uint32_t node_list_size;
    };
    const enumerate_case cases[] = {
        {"three nodes",
         {3, 0, 0, 5, 1, 7, 0},
         true,
         {{0, "Node01"}, {5, "Node06"}, {7, "Node08"}},
         3},
        {"count above 63", {64, 0, 0}, false, {}, 0},
        {"id above 63", {2, 1, 0, 64, 0}, false, {{1, "Node02"}}, 0},
        {"repeated id", {2, 4, 0, 4, 1}, false, {{4, "Node05"}}, 2},
        {"no nodes", {0}, false, {}, 0},
        {"highest id", {1, 63, 1}, true, {{63, "Node64"}}, 1},
        {"no reply", {}, false, {}, 0},
    };
    auto& c = add_suit(1);
    BusClient client;
    ASSERT_TRUE(client.connect(0));
    for (const auto& e : cases) {
        bytes reply = e.reply;
        // Replies are padded to 128 bytes, but an empty one stays empty because it stands for no
        // answer at all.
        if (!reply.empty()) {
            reply.resize(128, 0);
        }
        c.faults.replies[2] = {reply};
        // The stale entry must be gone after every case, also when enumerate fails.
        BusClient::node_list nodes{{99, "stale"}};
        EXPECT_EQ(client.enumerate(nodes), e.result) << e.name;
        EXPECT_EQ(nodes, e.nodes) << e.name;
        imu_controller_status_t status;
        ASSERT_TRUE(client.get_controller_status(status));
        EXPECT_EQ(status.num_node, e.node_list_size) << e.name;
    }
}

TEST_F(Client, NodeEepromReadAndWrite) {
    auto& c = add_suit(2, 13);
    BusClient client;
    connect(client);

    imu_eeprom_t eeprom{};
    ASSERT_TRUE(client.read_eeprom(1, eeprom));
    EXPECT_EQ(std::memcmp(&eeprom, &c.nodes[1].eeprom, sizeof(eeprom)), 0);
    EXPECT_EQ(eeprom.hardware_version, 13);

    // Changing a field without renewing the checksum makes the image invalid, and the client must
    // refuse it before it sends a byte.
    eeprom.calibrate_gyroscope[1][0] = 2.5f;
    simulator.clear_traffic();
    EXPECT_FALSE(client.write_eeprom(1, eeprom)) << "stale checksum";
    EXPECT_TRUE(simulator.traffic().empty());
    eeprom.checksum = make_checksum(eeprom);
    ASSERT_TRUE(client.write_eeprom(1, eeprom));
    EXPECT_EQ(c.nodes[1].eeprom.calibrate_gyroscope[1][0], 2.5f);

    // A node image whose checksum does not match is still handed over, with false.
    c.nodes[0].eeprom.checksum ^= 1;
    imu_eeprom_t broken{};
    EXPECT_FALSE(client.read_eeprom(0, broken));
    EXPECT_EQ(broken.hardware_version, 13);

    simulator.clear_traffic();
    // Node ids end at 63, so 64 is refused without traffic in both directions.
    EXPECT_FALSE(client.read_eeprom(64, eeprom));
    EXPECT_FALSE(client.write_eeprom(64, eeprom));
    EXPECT_TRUE(simulator.traffic().empty());
}

TEST_F(Client, WriteCommandAcknowledgements) {
    // A write sends two request bytes, waits for the first acknowledgement, sends 256 payload
    // bytes and waits for the second. A refused or missing first acknowledgement therefore stops
    // it at 2 bytes, while a refusal after the payload shows at 258.
    struct ack_case {
        const char* name;
        std::optional<std::uint8_t> first;
        std::optional<std::uint8_t> second;
        bool no_reply;
        bool result;
        std::size_t bytes_written;
    };
    const ack_case cases[] = {
        {"accepted", std::nullopt, std::nullopt, false, true, 2 + 256},
        {"refused before the payload", 1, std::nullopt, false, false, 2},
        {"refused after the payload", std::nullopt, 3, false, false, 2 + 256},
        {"no acknowledgement", std::nullopt, std::nullopt, true, false, 2},
    };
    auto& c = add_suit(1);
    BusClient client;
    connect(client);
    imu_settings_t settings;
    imu_settings_init(&settings);
    settings.channel_flags = 0x41;
    for (const auto& a : cases) {
        // The faults stay on the controller between cases, so each case clears those of the one
        // before.
        c.faults.first_ack.clear();
        c.faults.second_ack.clear();
        c.faults.no_reply.clear();
        if (a.first) {
            // 8 is the command code that set_settings sends.
            c.faults.first_ack[8] = *a.first;
        }
        if (a.second) {
            c.faults.second_ack[8] = *a.second;
        }
        if (a.no_reply) {
            c.faults.no_reply.insert(8);
        }
        simulator.clear_traffic();
        EXPECT_EQ(client.set_settings(0, settings), a.result) << a.name;
        EXPECT_EQ(simulator.written(0).size(), a.bytes_written) << a.name;
    }
    EXPECT_EQ(c.nodes[0].settings.channel_flags, 0x41);
}

// Reading is lenient: a wrong checksum passes as long as neither it nor the version is zero. The
// image is handed over in all four cases, also when the result is false. Writing, checked at the
// end, demands the exact checksum.
TEST_F(Client, ControllerEepromChecksumRules) {
    struct eeprom_case {
        const char* name;
        std::int32_t version;
        bool break_checksum;
        bool zero_checksum;
        bool result;
    };
    const eeprom_case cases[] = {
        {"right checksum", 2, false, false, true},
        {"wrong checksum of a written image", 2, true, false, true},
        {"checksum word zero", 2, false, true, false},
        {"version zero", 0, true, false, false},
    };
    auto& c = add_suit(1);
    BusClient client;
    connect(client);
    for (const auto& e : cases) {
        imu_controller_eeprom_init(&c.eeprom);
        c.eeprom.version = e.version;
        // Made after the version is set, since the checksum covers it; the two flags then spoil it
        // on purpose.
        c.eeprom.checksum = make_checksum(c.eeprom);
        if (e.break_checksum) {
            c.eeprom.checksum ^= 0x100;
        }
        if (e.zero_checksum) {
            c.eeprom.checksum = 0;
        }
        imu_controller_eeprom_t eeprom{};
        EXPECT_EQ(client.read_controller_eeprom(eeprom), e.result) << e.name;
        EXPECT_EQ(eeprom.version, e.version) << e.name;
    }

    imu_controller_eeprom_t eeprom;
    imu_controller_eeprom_init(&eeprom);
    eeprom.transfer_unit = 30;
    simulator.clear_traffic();
    EXPECT_FALSE(client.write_controller_eeprom(eeprom)) << "checksum 0 is wrong";
    EXPECT_TRUE(simulator.traffic().empty());
    eeprom.checksum = make_checksum(eeprom);
    EXPECT_TRUE(client.write_controller_eeprom(eeprom));
    EXPECT_EQ(c.eeprom.transfer_unit, 30);
}

TEST_F(Client, ControllerStatusCountsTheClientsNodes) {
    auto& c = add_suit(2); // node 0 on chain 0, node 1 on chain 1
    BusClient client;
    connect(client);
    auto settings = settings_for_all(0x67); // 48 bytes
    settings[1].channel_flags = 0x48;       // 36 bytes
    ASSERT_TRUE(client.start(settings));
    // Status requests are refused while streaming, so the stream is stopped first. The sizes and
    // rates below still come from the settings it was started with.
    ASSERT_TRUE(client.stop());

    imu_controller_status_t status;
    // The 0x55 fill makes any word that the call leaves unwritten show up in the checks.
    std::memset(&status, 0x55, sizeof(status));
    ASSERT_TRUE(client.get_controller_status(status));
    EXPECT_EQ(status.version, 1);
    EXPECT_EQ(status.controller_words[0], 4) << "controller bytes kept as sent";
    EXPECT_EQ(status.tail_marker, 120);
    EXPECT_EQ(status.num_node, 2u);
    EXPECT_EQ(status.num_node_chain[0], 1u);
    EXPECT_EQ(status.num_node_chain[1], 1u);
    EXPECT_EQ(status.chain_bytes[0], 48u);
    EXPECT_EQ(status.chain_bytes[1], 36u);
    // The chains carry 48 + 36 = 84 bytes and the frame adds 9, which gives 93. At the default
    // period of 0.01 s that is 93 * 8 / 0.01 = 74400 bits per second, or 0.0744 Mbps; chain 0
    // alone gives 48 * 8 / 0.01, or 0.0384.
    EXPECT_EQ(status.frame_bytes, 93u);
    EXPECT_FLOAT_EQ(status.output_mbps, 0.0744f);
    EXPECT_FLOAT_EQ(status.chain_mbps[0], 0.0384f);
    EXPECT_FLOAT_EQ(status.chain_mbps[1], 0.0288f);

    // A failed exchange still hands over what arrived, with the host's words cleared.
    c.faults.no_reply.insert(10);
    std::memset(&status, 0x55, sizeof(status));
    EXPECT_FALSE(client.get_controller_status(status));
    EXPECT_EQ(status.version, 0);
    EXPECT_EQ(status.num_node, 0u);
    EXPECT_EQ(status.output_mbps, 0.0f);
}

TEST_F(Client, TimestepSetsThePeriodUsedForRates) {
    auto& c = add_suit(1);
    BusClient client;
    connect(client);
    imu_controller_timestep_t timestep;
    imu_controller_timestep_init_h(&timestep, 0.02f);
    ASSERT_TRUE(client.set_controller_timestep(timestep));
    EXPECT_EQ(c.timestep.h_bus, 0.02f);
    EXPECT_EQ(c.timestep.stride_barometric_p, 1);
    ASSERT_TRUE(client.start(settings_for_all(0x67)));
    client.stop();
    imu_controller_status_t status;
    ASSERT_TRUE(client.get_controller_status(status));
    // One node of 48 bytes plus the 9 frame bytes makes 57. Twice the default period halves the
    // rate: 57 * 8 / 0.02 is 22800 bits per second, or 0.0228 Mbps.
    EXPECT_NEAR(status.output_mbps, 57 * 8e-6 / 0.02, 1e-7);
}

TEST_F(Client, LedPowerSelfTestAndClock) {
    auto& c = add_suit(2);
    c.rtc_result = -123;
    BusClient client;
    connect(client);
    EXPECT_TRUE(client.set_controller_led(BusClient::led_status::source_active));
    EXPECT_EQ(c.led, 6);
    EXPECT_TRUE(client.set_controller_power_mode(BusClient::power_mode::after_bad_packets));
    EXPECT_EQ(c.power_mode, 2);
    EXPECT_TRUE(client.set_self_test_mode(1, static_cast<BusClient::self_test_mode>(3)));
    EXPECT_EQ(c.nodes[1].self_test_mode, 3);
    // An id of 64 is out of range here too.
    EXPECT_FALSE(client.set_self_test_mode(64, BusClient::self_test_mode::off));
    std::int32_t result = 0;
    EXPECT_TRUE(client.run_controller_rtc_calibrate(result));
    EXPECT_EQ(result, -123);
    // A second, different value shows that the result is not left over from the calibration call.
    c.rtc_result = 77;
    EXPECT_TRUE(client.run_controller_rtc_test_calibration(result));
    EXPECT_EQ(result, 77);
    c.faults.no_reply.insert(7);
    EXPECT_FALSE(client.set_controller_led(BusClient::led_status::error));
    BusClient::led_status led{};
    client.get_controller_led(led);
    EXPECT_EQ(led, BusClient::led_status::source_active) << "only a sent state is cached";
}

// The reference lives in the client, so it can be set without a connection. Zero and negative
// values are refused and leave the default of 1013.25 in force; elevation is zero exactly at the
// reference.
TEST_F(Client, PressureReference) {
    BusClient client;
    EXPECT_FALSE(client.set_controller_pressure_reference(0.0));
    EXPECT_FALSE(client.set_controller_pressure_reference(-5.0));
    EXPECT_EQ(client.compute_elevation(1013.25), 0.0);
    EXPECT_TRUE(client.set_controller_pressure_reference(950.0));
    EXPECT_EQ(client.compute_elevation(950.0), 0.0);
}

// Every request-and-reply command, as an operation on a client.
std::vector<std::pair<const char*, std::function<bool(BusClient&)>>> request_commands() {
    // Each entry builds arguments that would pass the client's own checks, so a refusal can be
    // blamed on the connection state alone.
    return {
        {"enumerate",
         [](BusClient& c) {
             BusClient::node_list nodes;
             return c.enumerate(nodes);
         }},
        {"read_eeprom",
         [](BusClient& c) {
             imu_eeprom_t e{};
             return c.read_eeprom(0, e);
         }},
        {"write_eeprom",
         [](BusClient& c) {
             imu_eeprom_t e;
             imu_eeprom_init(&e);
             // Without a matching checksum the write would be refused for that reason, and the
             // state tests would prove nothing.
             e.checksum = make_checksum(e);
             return c.write_eeprom(0, e);
         }},
        {"read_controller_eeprom",
         [](BusClient& c) {
             imu_controller_eeprom_t e{};
             return c.read_controller_eeprom(e);
         }},
        {"write_controller_eeprom",
         [](BusClient& c) {
             imu_controller_eeprom_t e;
             imu_controller_eeprom_init(&e);
             e.checksum = make_checksum(e);
             return c.write_controller_eeprom(e);
         }},
        {"set_settings",
         [](BusClient& c) {
             imu_settings_t s;
             imu_settings_init(&s);
             return c.set_settings(0, s);
         }},
        {"set_controller_timestep",
         [](BusClient& c) {
             imu_controller_timestep_t t;
             imu_controller_timestep_init(&t);
             return c.set_controller_timestep(t);
         }},
        {"get_controller_status",
         [](BusClient& c) {
             imu_controller_status_t s{};
             return c.get_controller_status(s);
         }},
        {"set_controller_power_mode",
         [](BusClient& c) {
             return c.set_controller_power_mode(BusClient::power_mode::after_bad_packets);
         }},
        {"set_self_test_mode",
         [](BusClient& c) { return c.set_self_test_mode(0, BusClient::self_test_mode::off); }},
        {"run_controller_rtc_calibrate",
         [](BusClient& c) {
             // The result starts nonzero, and the entry returns true if it is still nonzero
             // afterwards. Expecting false thus demands two things: the call fails, and it clears
             // the result.
             std::int32_t r = 5;
             const bool ok = c.run_controller_rtc_calibrate(r);
             return ok || r != 0;
         }},
        {"run_controller_rtc_test_calibration",
         [](BusClient& c) {
             std::int32_t r = 5;
             const bool ok = c.run_controller_rtc_test_calibration(r);
             return ok || r != 0;
         }},
        {"start",
         [](BusClient& c) {
             return c.start({{0, imu_settings_t{}}});
         }},
    };
}

TEST_F(Client, RequestsAreRefusedWhileStreamingWithoutTraffic) {
    add_suit(1);
    BusClient client;
    connect(client);
    ASSERT_TRUE(client.start(settings_for_all(0x10)));
    for (const auto& [name, command] : request_commands()) {
        // Clearing per command removes the traffic of start and of earlier entries, so any byte
        // found belongs to this command. A refused command must also leave the stream running, and
        // start itself is refused while one is active.
        simulator.clear_traffic();
        EXPECT_FALSE(command(client)) << name;
        EXPECT_TRUE(simulator.traffic().empty()) << name;
        EXPECT_TRUE(client.is_reading()) << name;
    }
}

TEST_F(Client, RequestsAreRefusedWhenNotConnected) {
    // A working controller is present, so the refusals come from the client not being connected
    // and not from a missing device.
    add_suit(1);
    BusClient client;
    for (const auto& [name, command] : request_commands()) {
        EXPECT_FALSE(command(client)) << name;
    }
    // The LED calls are not in request_commands(), so they are checked separately.
    EXPECT_FALSE(client.set_controller_led(BusClient::led_status::connected));
    BusClient::led_status led{};
    EXPECT_FALSE(client.get_controller_led(led));
    EXPECT_TRUE(simulator.traffic().empty());
}

TEST_F(Client, ErrorTexts) {
    BusClient client;
    // A client that has not connected yet reports no error: code 0 and an empty text.
    EXPECT_EQ(client.get_error_code(), 0);
    EXPECT_EQ(client.get_error_string(), "");
}

} // namespace
} // namespace bus_test
