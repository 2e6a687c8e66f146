/*
 * Checks how a configuration is turned into a 256-byte record block and back, both in the form
 * that can hold two sets and in the c01 form that keeps one. The refusal tests start from an
 * encoded block and then alter its size or its length word.
 */
#include "devices/serial/client_record.hpp"

#include <bit>
#include <cstdint>
#include <gtest/gtest.h>

namespace {

using QTX::usb::Client;
namespace record = QTX::usb::record;

Client::Configuration counting_configuration() {
    Client::Configuration c;
    for (std::size_t i = 0; i < Client::values_per_set; ++i) {
        c.values[i] = static_cast<float>(i) + 0.25f;
        c.default_values[i] = -static_cast<float>(i);
    }
    return c;
}

// Writes the length little-endian at bytes 16 to 19, so 200 becomes c8 00 00 00.
void set_length(std::vector<char>& block, std::uint32_t length) {
    for (std::size_t i = 0; i < 4; ++i) {
        block[16 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
}

// One set of 25 floats is 100 bytes and two are 200, so lengths such as 96, 104, 199 and 201 fall
// just beside the valid ones. A refused decode also resets the result: the stale name becomes 16
// NULs.
TEST(SerialRecord, RefusesBlocksOfAnotherSizeOrAnUnknownLength) {
    const auto good = record::encode("imuA1", counting_configuration(), true);
    const auto good_c01 = record::encode_c01("imuA1", counting_configuration());
    Client::Configuration read;
    for (const std::size_t size : {0u, 1u, 128u, 255u, 257u}) {
        SCOPED_TRACE(size);
        auto block = good;
        block.resize(size, '\0');
        read.name = "stale";
        EXPECT_FALSE(record::decode(block, read));
        EXPECT_EQ(read.name, std::string(16, '\0'));
        auto block_c01 = good_c01;
        block_c01.resize(size, '\0');
        EXPECT_FALSE(record::decode_c01(block_c01, read));
    }
    for (const std::uint32_t length : {0u, 4u, 96u, 104u, 199u, 201u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        auto block = good;
        set_length(block, length);
        EXPECT_FALSE(record::decode(block, read));
    }
    auto two_sets = good_c01;
    set_length(two_sets, 200);
    EXPECT_FALSE(record::decode_c01(two_sets, read)) << "the second generation keeps one set";
}

// NaN is unequal to itself and -0.0 equals 0.0, so only the bit patterns can show that nothing
// changed on the way.
TEST(SerialRecord, ValueBitsSurviveAReadAndAWrite) {
    auto c = counting_configuration();
    c.values[3] = std::bit_cast<float>(0x7FC01234u); // a NaN with a payload
    c.default_values[0] = -0.0f;
    for (const bool c01 : {false, true}) {
        SCOPED_TRACE(c01);
        const auto block = c01 ? record::encode_c01("imuA1", c) : record::encode("imuA1", c, true);
        Client::Configuration read;
        ASSERT_TRUE(c01 ? record::decode_c01(block, read) : record::decode(block, read));
        EXPECT_EQ(read.name, std::string("imuA1") + std::string(11, '\0'));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(read.values[3]), 0x7FC01234u);
        EXPECT_EQ(read.values[24], 24.25f);
        if (c01) {
            EXPECT_TRUE(read.default_values.empty());
        } else {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(read.default_values[0]), 0x80000000u);
        }
    }
}

} // namespace
