/*
 * Tests unpack_sample, which turns the bytes of one packet into a list of shorts, with a layout
 * chosen by device type and packet size. One table gives each packet, the sample before it and the
 * expected values; another holds pairs of size and type that must be refused. The previous sample
 * matters for types 7 and 9, where it fills in for skipped magnetometer readings.
 */
#include "devices/serial/client_packet.hpp"
#include "devices/serial/serial_simulator.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using QTX::usb::test::bytes_of;
using QTX::usb::test::pack_readings_12bit;
using QTX::usb::test::pack_words;
using QTX::usb::test::readings;
using QTX::usb::utility::unpack_sample;

// Ten 12-bit readings fill 15 bytes, the temperature last. A size of 14 cuts off the final byte,
// which leaves the nine readings of a type 1 packet.
std::string packet_12bit(int temperature_word, std::size_t size = 15) {
    std::string p = pack_readings_12bit(readings, temperature_word);
    p.resize(size, '\0');
    return p;
}

struct decode_case {
    const char* label;
    std::string packet;
    unsigned long type;
    std::vector<short> previous;
    std::vector<short> expected;
};

// The values at places 3 to 5 are distinct, so a repeated reading can be traced to its slot: 30
// and 50 reappear while a fresh 11 replaces 40.
const std::vector<short> previous_10 = {0, 1, 2, 30, 40, 50, 6, 7, 8, 9};

// The five extra bytes of the long type 6 packet decode to three more values in the order c0, c2,
// c1. The middle one comes from 78 and the high nibble of 9a: 0x978 = 2424.
std::vector<decode_case> decode_cases() {
    // Extra bytes of a 20-byte type 6 packet: 12 34 56 78 9a.
    std::string long_6 = packet_12bit(8) + std::string("\x12\x34\x56\x78\x9a", 5);
    // Bytes 12 34 56 pack c0 = 0x12 + 0x300 = 786 and c1 = 0x600 + 0x40 + 0x5 = 1605.
    std::string raw_0(14, '\0');
    raw_0[0] = 0x12;
    raw_0[1] = 0x34;
    raw_0[2] = 0x56;
    // Many 12-bit readings come out mirrored as 4095 - x, so 300 gives 3795. Types 3 to 6 take the
    // temperature word as signed eighths of a degree and rescale it at about 12.4 counts a degree:
    // 0 gives 620, 8 gives 633, and -401 stops at 0. Types 7 to 9 subtract 13200 from their first
    // three words in 16-bit arithmetic, so -30000 gives -43200 + 65536 = 22336. A magnetometer
    // word of -4096 marks a skipped reading.
    return {
        {"types 0/1 all zero",
         std::string(14, '\0'),
         0,
         {},
         {0, 4095, 0, 0, 4095, 4095, 4095, 4095, 0}},
        {"type 0 nibble order", raw_0, 0, {}, {786, 4095, 1605, 0, 4095, 4095, 4095, 4095, 0}},
        {"type 1", packet_12bit(0, 14), 1, {}, {100, 3795, 200, 700, 3295, 3195, 3695, 3595, 600}},
        {"type 2 plain temperature word",
         packet_12bit(0x123),
         2,
         {},
         {3895, 100, 300, 900, 800, 3395, 3695, 3495, 500, 291}},
        {"type 3 hottest",
         packet_12bit(2047),
         3,
         {},
         {3995, 3895, 3795, 800, 700, 900, 772, 3122, 872, 3796}},
        // -400 eighths of a degree is -50 degrees, the bottom of the scale.
        {"type 4 coldest",
         packet_12bit(4096 - 400),
         4,
         {},
         {3995, 3795, 3895, 3395, 3195, 3295, 772, 3122, 872, 0}},
        {"type 5 below the scale",
         packet_12bit(4096 - 401),
         5,
         {},
         {3995, 3895, 3795, 800, 700, 900, 772, 972, 872, 0}},
        {"type 5 zero degrees",
         packet_12bit(0),
         5,
         {},
         {3995, 3895, 3795, 800, 700, 900, 772, 972, 872, 620}},
        {"type 6",
         packet_12bit(8),
         6,
         {},
         {3995, 3895, 3795, 2775, 2875, 1420, 3175, 2975, 1020, 633}},
        {"type 6 long packet",
         long_6,
         6,
         {},
         {3995, 3895, 3795, 2775, 2875, 1420, 3175, 2975, 1020, 633, 786, 2424, 1605}},
        {"type 7",
         pack_words({13300, 13400, 13500, 3, 4, 5, 6, 7, 8, 9}),
         7,
         {},
         {100, -300, 200, 8, 9, -7, -5, -6, 4, 3}},
        {"type 8",
         pack_words({13300, 13400, 13500, 3, 4, 5, 6, 7, 8, 9}),
         8,
         {},
         {100, -300, 200, 8, 9, -7, -5, -6, 4, 3}},
        {"type 7 wraps",
         pack_words({-30000, 13200, 13200, 0, 0, 0, 0, 0, 0, 0}),
         7,
         {},
         {22336, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"type 7 repeats skipped magnetometer readings",
         pack_words({13200, 13200, 13200, 0, 0, 0, 0, -4096, -4096, 11}),
         7,
         previous_10,
         {0, 0, 0, 30, 11, 50, 0, 0, 0, 0}},
        {"type 7 without a previous sample",
         pack_words({13200, 13200, 13200, 0, 0, 0, 0, 0, -4096, 0}),
         7,
         {},
         {0, 0, 0, -4096, 0, 0, 0, 0, 0, 0}},
        {"type 7 previous sample of another size",
         pack_words({13200, 13200, 13200, 0, 0, 0, 0, 0, -4096, 0}),
         7,
         {1, 2, 3, 4},
         {0, 0, 0, -4096, 0, 0, 0, 0, 0, 0}},
        {"type 8 never repeats",
         pack_words({13200, 13200, 13200, 0, 0, 0, 0, 0, -4096, 0}),
         8,
         previous_10,
         {0, 0, 0, -4096, 0, 0, 0, 0, 0, 0}},
        {"type 7 saturates the gyroscope, wraps the magnetometer",
         pack_words({13200, 13200, 13200, 0, 0, -32768, -32768, -32768, 0, 0}),
         7,
         {},
         {0, 0, 0, 0, 0, -32768, 32767, 32767, 0, 0}},
        {"type 9",
         pack_words({13300, 13400, 13500, 3, 4, 5, 6, 7, 8}),
         9,
         {},
         {100, -300, 200, 7, 8, -6, -4, -5, 3, 0}},
        {"type 9 repeats skipped magnetometer readings",
         pack_words({13200, 13200, 13200, 0, 0, 0, -4096, -4096, 5}),
         9,
         previous_10,
         {0, 0, 0, 30, 5, 50, 0, 0, 0, 0}},
        {"type 10 unchanged",
         pack_words({1, -2, 3, -4, 5, -6, 7, -8, 9, -10}),
         10,
         {},
         {1, -2, 3, -4, 5, -6, 7, -8, 9, -10}},
        {"type 16",
         pack_words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
         16,
         {},
         {-1, -3, -2, 8, 10, 9, -5, -7, -6, 0}},
        {"type 16 wraps",
         pack_words({-32768, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         16,
         {},
         {-32768, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
}

TEST(ClientPacket, DecodesEveryDeviceType) {
    for (const auto& c : decode_cases()) {
        SCOPED_TRACE(c.label);
        // The stale 99 has to vanish, since the decoder replaces the list and does not append to
        // it.
        std::vector<short> values = {99};
        ASSERT_TRUE(unpack_sample(bytes_of(c.packet), c.previous, values, c.type));
        EXPECT_EQ(values, c.expected);
    }
}

// Size and type are checked as a pair: 20 bytes suit types 6 and 7 but not 3 or 9, and 15 bytes
// suit type 6 but not 7. A refusal leaves the caller's values as they were.
TEST(ClientPacket, RefusesSizesTheTypeNeverSends) {
    const struct {
        std::size_t size;
        unsigned long type;
    } refused[] = {{14, 2}, {20, 11}, {15, 7},  {18, 8}, {15, 0},  {14, 6},
                   {20, 3}, {0, 1},   {19, 16}, {20, 9}, {15, 17}, {21, 6}};
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::Message() << r.size << " bytes, type " << r.type);
        std::vector<short> values = {1, 2, 3};
        EXPECT_FALSE(unpack_sample(std::vector<char>(r.size, '\x10'), {}, values, r.type));
        EXPECT_EQ(values, (std::vector<short>{1, 2, 3}));
    }
}

} // namespace
