/*
 * Runs Client against serial_simulator, a scripted device that streams packets, holds a 256-byte
 * record and logs the bytes it receives. One group of tests covers streaming, where the usual
 * order is connect, go, synchronize, packet and stop. The other covers the configuration record,
 * which can be reached only while the port is open and not streaming. The simulator works
 * alongside the test, so checks on what it has received or stored often wait first, with a time
 * limit.
 */
#include "devices/serial/client.hpp"
#include "devices/serial/serial_simulator.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using QTX::usb::test::no_type_names;
using QTX::usb::test::readings;
using namespace std::chrono_literals;
using QTX::usb::Client;
using QTX::usb::test::device_script;
using QTX::usb::test::make_record;
using QTX::usb::test::make_record_c01;
using QTX::usb::test::pack_readings_12bit;
using QTX::usb::test::pack_words;
using QTX::usb::test::record_float;
using QTX::usb::test::record_word;
using QTX::usb::test::serial_simulator;
using QTX::usb::test::sim_crc32;

// Device names choose the device type: "node" 1, "72xx0x" 3, "sens10" 7, "sens40" 16.
bool connect(Client& client, const serial_simulator& device, const std::string& name) {
    return client.connectTo(name, -1, device.path(), true, no_type_names);
}

// Steps of 0.5 are exact in a float, so whole sets can be compared with ==. As an example,
// counting(5)[24] is 5 + 12 = 17.
std::vector<float> counting(float first) {
    std::vector<float> values(25);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = first + static_cast<float>(i) * 0.5f;
    }
    return values;
}

std::string name_field(const std::string& text) {
    std::string field = text;
    field.resize(16, '\0');
    return field;
}

// The type taken from the name sets the packet length to 14, 15 or 20 bytes. A refused type makes
// connectTo fail with the length at 14 yet leaves the port open, so the caller still has to call
// close.
TEST(SerialClient, PacketLengthFollowsTheDeviceType) {
    const struct {
        const char* name;
        bool connects;
        std::uint64_t packet_length;
    } cases[] = {
        {"node", true, 14},    {"6xxx0x", true, 15},  {"9xxx0x", true, 15}, {"sens10", true, 20},
        {"sens12", false, 14}, {"sens16", false, 14}, {"sens40", true, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serial_simulator device(device_script{});
        Client client;
        EXPECT_EQ(connect(client, device, c.name), c.connects);
        EXPECT_TRUE(client.port().is_open()) << "a refused device type stays open";
        EXPECT_EQ(client.get_packet_length(), c.packet_length);
        EXPECT_TRUE(client.close());
        EXPECT_FALSE(client.port().is_open());
    }
}

TEST(SerialClient, StreamsAndDecodesEachPacketSize) {
    const struct {
        const char* name;
        std::string packet;
        std::vector<short> expected;
    } cases[] = {
        {"node",
         pack_readings_12bit(readings, 0).substr(0, 14),
         {100, 3795, 200, 700, 3295, 3195, 3695, 3595, 600}},
        {"72xx0x",
         pack_readings_12bit(readings, 2047),
         {3995, 3895, 3795, 800, 700, 900, 772, 3122, 872, 3796}},
        {"sens10",
         pack_words({13300, 13400, 13500, 3, 4, 5, 6, 7, 8, 9}),
         {100, -300, 200, 8, 9, -7, -5, -6, 4, 3}},
        {"sens40",
         pack_words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
         {-1, -3, -2, 8, 10, 9, -5, -7, -6, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device_script script;
        script.packets = {c.packet};
        serial_simulator device(script);
        Client client;
        ASSERT_TRUE(connect(client, device, c.name));
        // Connecting may already have sent bytes, so the log is compared from this point on.
        const std::size_t before = device.received().size();

        ASSERT_TRUE(client.go(5, 1));
        ASSERT_TRUE(device.wait_received(before + 6, 2s));
        // The start command is xxx, two binary bytes and an opening bracket; the first argument of
        // go, 5, is the second of those two bytes. Stopping ends with the closing bracket.
        EXPECT_EQ(device.received().substr(before), std::string("xxx\x02\x05(", 6));
        ASSERT_TRUE(client.synchronize());
        for (int i = 0; i < 3; ++i) {
            std::vector<short> values;
            ASSERT_TRUE(client.packet(values));
            EXPECT_EQ(values, c.expected);
        }
        EXPECT_TRUE(client.stop());
        EXPECT_FALSE(client.is_streaming());
        EXPECT_TRUE(device.wait_stopped(2s));
        EXPECT_EQ(device.received().back(), ')');
    }
}

// Calls made in the wrong state return false and change nothing: a second go does not restart the
// stream, and packet leaves the caller's values alone.
TEST(SerialClient, StreamingCallsNeedTheRightState) {
    device_script script;
    script.packets = {pack_words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
    serial_simulator device(script);
    Client client;
    std::vector<short> values = {7};
    EXPECT_FALSE(client.go(0, 0)) << "no port";
    EXPECT_FALSE(client.stop());

    ASSERT_TRUE(connect(client, device, "sens40"));
    EXPECT_FALSE(client.packet(values));
    EXPECT_FALSE(client.synchronize());
    EXPECT_EQ(values, std::vector<short>{7});

    const std::size_t before_go = device.received().size();
    ASSERT_TRUE(client.go(0, 0));
    // Without this wait, bytes of the first go could reach the log late and be counted against the
    // second, which must send nothing.
    ASSERT_TRUE(device.wait_received(before_go + 6, 2s));
    const std::size_t sent = device.received().size();
    EXPECT_FALSE(client.go(0, 0)) << "already streaming";
    EXPECT_EQ(device.received().size(), sent);
    EXPECT_TRUE(client.is_streaming());
    EXPECT_FALSE(client.flush());

    EXPECT_TRUE(client.close());
    EXPECT_FALSE(client.is_streaming());
    EXPECT_TRUE(device.wait_stopped(2s)) << "closing stops the stream first";
}

// The prefix puts the stream three bytes out of step, so the first packet call does not find a
// whole packet in place. synchronize reads on to a packet boundary, after which packets decode
// normally.
TEST(SerialClient, SynchronizeSkipsATornPacket) {
    device_script script;
    script.stream_prefix = "abc";
    script.packets = {pack_words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));
    ASSERT_TRUE(client.go(0, 0));

    std::vector<short> values = {7};
    EXPECT_FALSE(client.packet(values)) << "the stream starts inside a packet";
    EXPECT_EQ(values, std::vector<short>{7});

    ASSERT_TRUE(client.synchronize());
    ASSERT_TRUE(client.packet(values));
    EXPECT_EQ(values, (std::vector<short>{-1, -3, -2, 8, 10, 9, -5, -7, -6, 0}));
    EXPECT_TRUE(client.stop());
}

// One sync byte goes out with each packet, so 200 bytes of data repeat every 201. A failed
// synchronize leaves the stream running, and the caller still has to stop it.
TEST(SerialClient, SynchronizeGivesUpOnAStreamWithoutPacketBoundaries) {
    device_script script;
    // Sync bytes 201 bytes apart never line up with 20-byte packets.
    script.packets = {std::string(200, 'x')};
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));
    ASSERT_TRUE(client.go(0, 0));
    EXPECT_FALSE(client.synchronize());
    EXPECT_TRUE(client.is_streaming());
    EXPECT_TRUE(client.stop());
}

// A leading sync byte and ten words make 21 bytes. The first 8 are not enough, so packet fails,
// but they are kept for the next call, which needs just the other 13. Dropping them would leave
// the rest of the packet undecodable.
TEST(SerialClient, AShortPacketIsNotDecodedAndItsBytesAreKept) {
    device_script script; // streams nothing by itself: the test sends the bytes
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));
    ASSERT_TRUE(client.go(0, 0));

    const std::string packet = "1" + pack_words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    device.inject(packet.substr(0, 8));
    std::vector<short> values = {7};
    EXPECT_FALSE(client.packet(values)) << "the packet stopped short";
    EXPECT_EQ(values, std::vector<short>{7});

    device.inject(packet.substr(8));
    ASSERT_TRUE(client.packet(values)) << "the bytes that came first were kept";
    EXPECT_EQ(values, (std::vector<short>{-1, -3, -2, 8, 10, 9, -5, -7, -6, 0}));
}

// Type 3 starts with a length of 15, and both ways of learning the real one must give 20 after
// synchronize. The last packet call shows a second kind of failure: a whole packet without a
// matching layout empties the values, while a torn one leaves them alone.
TEST(SerialClient, FindsTheLongPacketsOfAType3Device) {
    // Measured while the device was silenced at open, or found by synchronize itself.
    for (const bool streaming_at_open : {false, true}) {
        SCOPED_TRACE(streaming_at_open);
        device_script script;
        script.streaming_at_start = streaming_at_open;
        script.packets = {std::string(20, 'a')};
        serial_simulator device(script);
        // Gives the simulator time to have bytes under way before the port is opened.
        std::this_thread::sleep_for(10ms);
        Client client;
        ASSERT_TRUE(connect(client, device, "72xx0x"));
        EXPECT_EQ(client.get_packet_length(), 15u);
        ASSERT_TRUE(client.go(0, 0));
        ASSERT_TRUE(client.synchronize());
        EXPECT_EQ(client.get_packet_length(), 20u);

        // The packet is whole, but type 3 has no 20-byte layout.
        std::vector<short> values = {7};
        EXPECT_FALSE(client.packet(values));
        EXPECT_TRUE(values.empty());
        EXPECT_TRUE(client.stop());
    }
}

// Packets that arrived before the removal may still be delivered, so the loop allows some
// successes and demands only that reading ends before 100. By then the client has closed the port
// itself, and stop returns false with the streaming state cleared.
TEST(SerialClient, ADeviceRemovedMidStreamEndsReadingCleanly) {
    device_script script;
    script.packets = {pack_words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));
    ASSERT_TRUE(client.go(0, 0));
    ASSERT_TRUE(client.synchronize());
    std::vector<short> values;
    ASSERT_TRUE(client.packet(values));

    device.remove();
    ASSERT_TRUE(device.wait_removed(2s));
    int good = 0;
    while (good < 100 && client.packet(values)) {
        ++good;
    }
    EXPECT_LT(good, 100);
    EXPECT_EQ(client.errorString(), "unknown");
    EXPECT_FALSE(client.port().is_open());
    EXPECT_FALSE(client.stop()) << "a vanished device is not a stopped one";
    EXPECT_FALSE(client.is_streaming());
    EXPECT_FALSE(client.synchronize());
}

// A stopped device and a vanished one both fall silent, so silence alone must not count as
// success. stop returns false here, the port ends up closed and the client is no longer streaming.
TEST(SerialClient, ADeviceThatVanishesWhileStoppingIsNotStopped) {
    device_script script;
    script.packets = {pack_words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
    script.vanish_on_stop = true;
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));
    ASSERT_TRUE(client.go(0, 0));
    ASSERT_TRUE(client.synchronize());

    EXPECT_FALSE(client.stop()) << "the line fell silent because the device went away";
    EXPECT_TRUE(device.wait_removed(2s));
    EXPECT_FALSE(client.is_streaming());
    EXPECT_EQ(client.errorString(), "unknown");
    EXPECT_FALSE(client.port().is_open());
}

// A refused read leaves no old data behind: the name becomes 16 NULs and both sets 25 zeros,
// whereas a valid one-set record gives an empty default set. readConfiguration returns the name
// with its padding, readHeader without it.
TEST(SerialClient, ReadsTheFirstGenerationRecord) {
    const std::string field = name_field("imuA1");
    // A length word that is neither one set nor two.
    auto odd = make_record(field, counting(1), {});
    // This sets the low byte of the little-endian length word, where 100 means one set and 200
    // means two.
    odd[16] = 150;
    const struct {
        const char* label;
        std::vector<unsigned char> record;
        bool reads;
        std::vector<float> values;
        std::vector<float> defaults;
    } cases[] = {
        {"two sets", make_record(field, counting(1), counting(100)), true, counting(1),
         counting(100)},
        {"one set", make_record(field, counting(1), {}), true, counting(1), {}},
        {"odd length", odd, false, std::vector<float>(25, 0.0f), std::vector<float>(25, 0.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        device_script script;
        script.record = c.record;
        serial_simulator device(script);
        Client client;
        ASSERT_TRUE(connect(client, device, "sens40"));

        Client::Configuration configuration;
        configuration.name = "x";
        EXPECT_EQ(client.readConfiguration(configuration), c.reads);
        EXPECT_EQ(configuration.name, c.reads ? field : std::string(16, '\0'));
        EXPECT_EQ(configuration.values, c.values);
        EXPECT_EQ(configuration.default_values, c.defaults);

        std::string header = "stale";
        EXPECT_EQ(client.readHeader(header), c.reads);
        EXPECT_EQ(header, c.reads ? "imuA1" : "");
    }
}

// Writing starts with a read, seen as rrr in the log, and goes on with www and the 256 bytes if a
// write is needed. The stored name stays imuwrist even when the caller passes imuOTHER.
TEST(SerialClient, WritesOnlyWhatChangedAndKeepsTheDeviceName) {
    device_script script;
    script.record = make_record(name_field("imuwrist"), counting(1), counting(100));
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));

    Client::Configuration same;
    same.values = counting(1);
    same.default_values = counting(100);
    std::size_t sent = device.received().size();
    EXPECT_TRUE(client.writeConfiguration(same, false));
    EXPECT_EQ(device.received().substr(sent), "rrr") << "an equal record is not written";

    Client::Configuration short_set;
    // A set has 25 values, so 24 are refused before a single byte is sent.
    short_set.values.resize(24);
    sent = device.received().size();
    EXPECT_FALSE(client.writeConfiguration(short_set, true));
    EXPECT_FALSE(client.writeConfigurationC01(short_set, true));
    EXPECT_EQ(device.received().size(), sent);

    // With both sets the record goes out even when the device already holds it.
    same.name = name_field("imuOTHER");
    sent = device.received().size();
    ASSERT_TRUE(client.writeConfiguration(same, true));
    const auto expected = make_record(name_field("imuwrist"), counting(1), counting(100));
    ASSERT_TRUE(device.wait_records(1, 2s));
    EXPECT_EQ(device.received().substr(sent),
              "rrrwww" + std::string(expected.begin(), expected.end()));

    Client::Configuration changed;
    changed.name = name_field("imuOTHER");
    changed.values = counting(7);
    changed.default_values = counting(-3);
    ASSERT_TRUE(client.writeConfiguration(changed, true));
    ASSERT_TRUE(device.wait_records(2, 2s));
    const auto stored = device.record();
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 16), name_field("imuwrist"));
    EXPECT_EQ(record_word(stored, 16), 200u);
    EXPECT_EQ(record_float(stored, 0), 7.0f);
    // Index 25 is the first default value, since the second set follows straight after the 25
    // values of the first.
    EXPECT_EQ(record_float(stored, 25), -3.0f);

    Client::Configuration back;
    ASSERT_TRUE(client.readConfiguration(back));
    EXPECT_EQ(back, changed);
}

// The default set is not carried over from the device: with the flag false the length word falls
// from 200 to 100, and the old defaults are gone.
TEST(SerialClient, WritingOneSetDropsTheDefaultSet) {
    device_script script;
    script.record = make_record(name_field("imuwrist"), counting(1), counting(100));
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));

    Client::Configuration changed;
    changed.values = counting(2);
    ASSERT_TRUE(client.writeConfiguration(changed, false));
    Client::Configuration back;
    ASSERT_TRUE(client.readConfiguration(back));
    EXPECT_EQ(back.values, counting(2));
    EXPECT_TRUE(back.default_values.empty());
    EXPECT_EQ(record_word(device.record(), 16), 100u);
}

// In this form the length is 100, the word at 120 is 0 and the word at 124 is the CRC-32 of the
// 124 bytes before it; the second half of the block is zero. As in the first form, the name
// already on the device survives a write.
TEST(SerialClient, SecondGenerationRecordCarriesItsChecksum) {
    device_script script;
    script.record = make_record_c01(name_field("imuhip"), counting(1));
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));

    Client::Configuration read;
    ASSERT_TRUE(client.readConfigurationC01(read));
    EXPECT_EQ(read.values, counting(1));
    EXPECT_TRUE(read.default_values.empty());
    std::string header;
    ASSERT_TRUE(client.readHeaderC01(header));
    EXPECT_EQ(header, "imuhip");

    Client::Configuration changed;
    changed.values = counting(5);
    ASSERT_TRUE(client.writeConfigurationC01(changed, true));
    ASSERT_TRUE(device.wait_records(1, 2s)) << "the device stores what was written";
    const auto stored = device.record();
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 16), name_field("imuhip"));
    EXPECT_EQ(record_word(stored, 16), 100u);
    EXPECT_EQ(record_float(stored, 24), counting(5)[24]);
    EXPECT_EQ(record_word(stored, 120), 0u);
    EXPECT_EQ(record_word(stored, 124), sim_crc32(stored.data(), 124));
    EXPECT_EQ(std::vector<unsigned char>(stored.begin() + 128, stored.end()),
              std::vector<unsigned char>(128, 0));
    ASSERT_TRUE(client.readConfigurationC01(read));
    EXPECT_EQ(read.values, counting(5));
}

// Byte 40 lies among the values, so the name and length are still valid and the checksum alone
// gives the damage away. Reading the header is refused as well, although the name itself is
// intact.
TEST(SerialClient, ADamagedSecondGenerationRecordIsRefused) {
    device_script script;
    script.record = make_record_c01(name_field("imuhip"), counting(1));
    script.record[40] ^= 0x01;
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));
    Client::Configuration read;
    EXPECT_FALSE(client.readConfigurationC01(read));
    EXPECT_EQ(read.values, std::vector<float>(25, 0.0f));
    std::string header = "stale";
    EXPECT_FALSE(client.readHeaderC01(header));
    EXPECT_TRUE(header.empty());
}

// An empty name, and one of 16 characters that would leave no NUL in its field, are refused before
// anything is sent. An initialised record has length 0 but a valid checksum, while clearing writes
// 256 zero bytes, name included.
TEST(SerialClient, InitializesAndClearsTheRecord) {
    device_script script;
    script.record = make_record(name_field("imuold"), counting(1), {});
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));

    const std::size_t sent = device.received().size();
    EXPECT_FALSE(client.initializeConfiguration(""));
    EXPECT_FALSE(client.initializeConfiguration(std::string(16, 'n')));
    EXPECT_FALSE(client.initializeConfigurationC01(""));
    EXPECT_EQ(device.received().size(), sent);

    ASSERT_TRUE(client.initializeConfigurationC01("imunew"));
    ASSERT_TRUE(device.wait_records(1, 2s));
    auto stored = device.record();
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 16), name_field("imunew"));
    EXPECT_EQ(record_word(stored, 16), 0u);
    EXPECT_EQ(record_word(stored, 124), sim_crc32(stored.data(), 124));
    std::string header;
    EXPECT_FALSE(client.readHeader(header)) << "a record without values reads as no record";

    ASSERT_TRUE(client.clearConfiguration());
    ASSERT_TRUE(device.wait_records(2, 2s));
    EXPECT_EQ(device.record(), std::vector<unsigned char>(256, 0));
}

// Restoring makes the default set the current one and writes the record back with that set alone.
// It therefore works once: the second attempt reads the record, finds no defaults and writes
// nothing.
TEST(SerialClient, RestoreNeedsADefaultSet) {
    device_script script;
    script.record = make_record(name_field("imuknee"), counting(1), counting(100));
    serial_simulator device(script);
    Client client;
    ASSERT_TRUE(connect(client, device, "sens40"));
    ASSERT_TRUE(client.restoreConfiguration());
    Client::Configuration back;
    ASSERT_TRUE(client.readConfiguration(back));
    EXPECT_EQ(back.values, counting(100));

    const std::size_t sent = device.received().size();
    EXPECT_FALSE(client.restoreConfiguration()) << "the device now holds one set";
    EXPECT_EQ(device.received().substr(sent), "rrr");
}

TEST(SerialClient, ConfigurationRefusedWhileClosedOrStreaming) {
    device_script script;
    script.record = make_record(name_field("imuknee"), counting(1), counting(100));
    script.packets = {pack_words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
    serial_simulator device(script);
    Client client;
    Client::Configuration configuration;
    configuration.values = counting(3);
    std::string header;
    EXPECT_FALSE(client.readConfiguration(configuration));
    EXPECT_EQ(configuration.values, std::vector<float>(25, 0.0f));
    EXPECT_FALSE(client.clearConfiguration());

    ASSERT_TRUE(connect(client, device, "sens40"));
    ASSERT_TRUE(client.go(0, 0));
    // The refused read above reset the values to zero, so they are filled in again before the
    // streaming checks.
    configuration.values = counting(3);
    EXPECT_FALSE(client.readConfiguration(configuration));
    EXPECT_FALSE(client.readConfigurationC01(configuration));
    EXPECT_FALSE(client.readHeader(header));
    EXPECT_FALSE(client.writeConfiguration(configuration, true));
    EXPECT_FALSE(client.writeConfigurationC01(configuration, true));
    EXPECT_FALSE(client.initializeConfiguration("imux"));
    EXPECT_FALSE(client.clearConfiguration());
    EXPECT_FALSE(client.restoreConfiguration());
    EXPECT_TRUE(client.is_streaming());
    EXPECT_TRUE(client.stop());
    // None of the calls refused during streaming may have altered the stored record.
    EXPECT_EQ(device.record(), script.record);
}

} // namespace
