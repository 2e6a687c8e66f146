/*
 * Checks the table that splits a sample's flat value array into channels, and what is built on it.
 * The first tests prove that bits and value ranges are contiguous, then that value names and the
 * value-to-channel map agree with them. Later ones check a fresh sample's defaults and the
 * expansion of a channel mask into value indices.
 */
#include "foundation/data_node.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <type_traits>

using QTX::track::basic_data_node;
using QTX::track::kChannelTable;
using QTX::track::kDataChannelName;
using QTX::track::kNumDataValue;

TEST(ChannelTable, BitsAscendOneAtATimeAndRangesTileAllValues) {
    // Both sizes are asserted, not just expected, because the loop indexes the two lists with one
    // counter.
    ASSERT_EQ(kChannelTable.size(), 28u);
    ASSERT_EQ(kavrelmocap::kChannelList.size(), 28u);
    unsigned long next = 0;
    for (std::size_t i = 0; i < kChannelTable.size(); ++i) {
        const auto& c = kChannelTable[i];
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(c.bit, 1 << i);
        EXPECT_EQ(kavrelmocap::kChannelList[i], c.bit);
        // Ranges are half-open: each must start where the previous one ended, so no value is
        // skipped or shared.
        EXPECT_EQ(c.first, next);
        const auto width = c.last - c.first;
        EXPECT_TRUE(width == 1 || width == 3 || width == 4);
        next = c.last;
    }
    EXPECT_EQ(next, kNumDataValue);
}

// A value is named after its channel: the channel name alone for a scalar, followed by
// w/x/y/z for a quaternion and x/y/z for a vector.
TEST(ChannelTable, ValueNamesFollowTheirChannel) {
    ASSERT_EQ(kDataChannelName.size(), 66u);
    std::set<std::string_view> distinct(kDataChannelName.begin(), kDataChannelName.end());
    EXPECT_EQ(distinct.size(), 66u);
    for (const auto& c : kChannelTable) {
        const auto width = c.last - c.first;
        const std::string suffix = width == 4 ? "wxyz" : width == 3 ? "xyz" : "";
        for (auto i = c.first; i < c.last; ++i) {
            std::string expected(c.name);
            if (!suffix.empty()) {
                // The offset within the channel picks the letter: value 65 in the range starting
                // at 62 has offset 3, hence z and "Bqz".
                expected += suffix[i - c.first];
            }
            EXPECT_EQ(kDataChannelName[i], expected) << "value " << i;
            EXPECT_EQ(QTX::track::kValueChannel[i], c.bit) << "value " << i;
        }
    }
}

// Literal positions catch a reordering or renaming that keeps the table consistent with itself and
// so passes the tests above.
TEST(ChannelTable, Anchors) {
    EXPECT_EQ(kDataChannelName[0], "Gqw");
    EXPECT_EQ(kDataChannelName[37], "temp");
    EXPECT_EQ(kDataChannelName[47], "Temp");
    EXPECT_EQ(kDataChannelName[49], "timestamp");
    EXPECT_EQ(kDataChannelName[50], "systime");
    EXPECT_EQ(kDataChannelName[61], "elev");
    EXPECT_EQ(kDataChannelName[65], "Bqz");
    EXPECT_EQ(kChannelTable[11].name, "temp");
    EXPECT_EQ(kChannelTable[11].bit, 0x800);
    EXPECT_EQ(kChannelTable[24].name, "p");
    EXPECT_EQ(kChannelTable[24].bit, 0x1000000);
}

// Readers build samples by aggregate initialisation; the identity w values come from member
// defaults, not from a constructor.
static_assert(std::is_aggregate_v<basic_data_node<double>>);

TEST(DataNode, FreshSampleIsInactiveIdentity) {
    const basic_data_node<double> node{};
    EXPECT_EQ(node.key, 0u);
    EXPECT_FALSE(node.active);
    EXPECT_EQ(node.flags, 0u);
    EXPECT_EQ(node.reserved, 0u);
    for (std::size_t i = 0; i < kNumDataValue; ++i) {
        // These are the w slots of the four quaternions that start as the identity rotation.
        const bool identity_w = i == 0 || i == 4 || i == 8 || i == 62;
        EXPECT_EQ(node.values[i], identity_w ? 1.0 : 0.0) << "value " << i;
    }
    // "c" and "p" are four-value channels too but start all zero.
    EXPECT_EQ(node.values[24], 0.0);
    EXPECT_EQ(node.values[56], 0.0);
}

TEST(ChannelIndexList, ByMask) {
    using Indices = std::vector<unsigned long>;
    // Bits from 28 up match no channel and add nothing. 0x880 is bits 7 and 11, giving values 24
    // to 27 and then 37; 0x1D leaves out bit 1, so 4 to 7 are missing.
    struct Case {
        int mask;
        Indices expected;
    };
    const Case cases[] = {
        {0, {}},
        {0x10000000, {}},
        {static_cast<int>(0xF0000000u), {}},
        {0x880, {24, 25, 26, 27, 37}},
        {0x1D, {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
        {0x8000000 | 0x10000000, {62, 63, 64, 65}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kavrelmocap::get_channel_index_list(c.mask), c.expected) << std::hex << c.mask;
    }
    // All 28 channel bits set must yield every value index once, in ascending order.
    const auto all = kavrelmocap::get_channel_index_list(0x0FFFFFFF);
    ASSERT_EQ(all.size(), 66u);
    for (unsigned long i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], i);
    }
}
