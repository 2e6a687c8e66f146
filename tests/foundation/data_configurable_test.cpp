/*
 * The tests cover a selection of data slots, numbered 0 to 65 and grouped into channels with one
 * mask bit each. A selection can be set by preset or channel name, by a text of names, by mask or
 * by slot list; each way replaces the slot list and the mask together. A refused request must
 * change nothing, so the refusal tests start from prepared(), keep a copy and compare the two
 * afterwards.
 */
#include "foundation/data_configurable.hpp"

#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

using QTX::track::basic_data_node;
using QTX::track::data_configurable;
using List = std::vector<unsigned long>;

namespace {

// The end is exclusive, so range(0, 4) is 0, 1, 2, 3. first must not exceed last, as the unsigned
// difference would wrap to a huge size.
List range(unsigned long first, unsigned long last) {
    List out(last - first);
    std::iota(out.begin(), out.end(), first);
    return out;
}

List concat(List a, const List& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A selection that every refusal below must leave untouched.
data_configurable prepared() {
    data_configurable sel;
    // EXPECT is used because ASSERT can't return from a function that has a result. Every field
    // gets a value other than its default, so a refusal that resets just one of them is noticed.
    EXPECT_TRUE(sel.set_enabled(0x4));
    sel.set_all(true);
    sel.item_index[1] = {0, 1, 2, 3};
    sel.buffer = {'x', 'y'};
    return sel;
}

} // namespace

TEST(DataConfigurable, DefaultIsEmpty) {
    const data_configurable sel;
    EXPECT_TRUE(sel.empty());
    EXPECT_EQ(sel.size(), 0u);
    EXPECT_EQ(sel.channel_mask(), 0);
    EXPECT_FALSE(sel.all);
    EXPECT_TRUE(sel.item_index.empty());
    EXPECT_TRUE(sel.buffer.empty());
}

TEST(DataConfigurable, PresetsSelectTheirRanges) {
    struct Case {
        const char* name;
        List expected;
        int mask;
    };
    // Each preset is a run of slots with the bits of its channels: "sensor" takes slots 28 to 37
    // and four bits. "systemtime" is a single slot out of "time", and 0x40000 is one bit of
    // 0x70000.
    const Case cases[] = {
        {"all", range(0, 66), 0x0FFFFFFF}, {"preview", range(0, 28), 0xFF},
        {"sensor", range(28, 38), 0xF00},  {"raw", range(38, 48), 0xF000},
        {"time", {48, 49, 50}, 0x70000},   {"error", range(51, 56), 0xF80000},
        {"bus", range(56, 62), 0x7000000}, {"systemtime", {50}, 0x40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data_configurable sel;
        ASSERT_TRUE(sel.set_enabled(std::string(c.name)));
        EXPECT_EQ(sel.channel_index(), c.expected);
        EXPECT_EQ(sel.channel_mask(), c.mask);
    }
}

TEST(DataConfigurable, EveryChannelAndValueNameSelectsItsOwnSlots) {
    for (const auto& c : QTX::track::kChannelTable) {
        data_configurable sel;
        // A list of one name goes straight to the name lookup and leaves out the splitting of
        // text.
        ASSERT_TRUE(sel.set_enabled(std::vector<std::string>{std::string(c.name)})) << c.name;
        EXPECT_EQ(sel.channel_index(), range(c.first, c.last)) << c.name;
        EXPECT_EQ(sel.channel_mask(), c.bit) << c.name;
    }
    for (unsigned long i = 0; i < 66; ++i) {
        data_configurable sel;
        const std::string name(QTX::track::kDataChannelName[i]);
        // A value name selects one slot, where its channel's name would select them all.
        ASSERT_TRUE(sel.set_enabled(std::vector<std::string>{name})) << name;
        EXPECT_EQ(sel.channel_index(), List{i}) << name;
    }
}

TEST(DataConfigurable, EnableByNameList) {
    struct Case {
        std::vector<std::string> names;
        bool ok;
        List expected;
        int mask;
    };
    // Order and repeats are kept in the slot list, while the mask only collects bits: "Gq" twice
    // gives eight slots and still 0x1. Unknown names are skipped as long as one name is known;
    // with none known, the request is refused.
    const Case cases[] = {
        {{"Gq", "Gq"}, true, concat(range(0, 4), range(0, 4)), 0x1},
        {{"Gqw", "Gqx"}, true, {0, 1}, 0x1},
        {{"Gq", "nosuch"}, true, range(0, 4), 0x1},
        {{"Lq", "Gq"}, true, concat(range(8, 12), range(0, 4)), 0x5},
        // Names are case-sensitive: calibrated "g" and raw "G" differ.
        {{"g"}, true, {34, 35, 36}, 0x400},
        {{"G"}, true, {44, 45, 46}, 0x4000},
        {{"nosuch"}, false, {}, 0},
        {{"TEMP"}, false, {}, 0},
        {{}, false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        auto sel = prepared();
        const auto before = sel;
        ASSERT_EQ(sel.set_enabled(c.names), c.ok);
        if (c.ok) {
            EXPECT_EQ(sel.channel_index(), c.expected);
            EXPECT_EQ(sel.channel_mask(), c.mask);
        } else {
            EXPECT_EQ(sel, before);
        }
    }
}

// Repeats stay, up to a bound: a request that names "all" thousands of times would make every
// frame of every stream megabytes large per node.
TEST(DataConfigurable, ASelectionPastItsBoundIsRefused) {
    // As "all" adds every slot, this many repeats must reach the bound exactly; the size check
    // below holds only if the bound is a multiple of the slot count.
    const std::size_t fits = data_configurable::kMaxEnabled / QTX::track::kNumDataValue;
    auto sel = prepared();
    ASSERT_TRUE(sel.set_enabled(std::vector<std::string>(fits, "all")));
    EXPECT_EQ(sel.channel_index().size(), data_configurable::kMaxEnabled);
    const auto before = sel;
    EXPECT_FALSE(sel.set_enabled(std::vector<std::string>(fits + 1, "all")));
    EXPECT_FALSE(sel.set_enabled(std::vector<std::string>(100000, "all")));
    // Slot 0 is valid, so only the length of the list can be the reason for the refusal.
    EXPECT_FALSE(sel.set_enabled(List(data_configurable::kMaxEnabled + 1, 0)));
    EXPECT_EQ(sel, before);
}

TEST(DataConfigurable, EnableByText) {
    struct Case {
        const char* text;
        bool ok;
        List expected;
    };
    const List gq_lq = concat(range(0, 4), range(8, 12));
    // Names are separated by one comma or one blank, and a single blank or tab may stand before a
    // comma. A blank after the comma, a doubled separator or one at either end refuses the whole
    // text, whereas an unknown name beside a known one is only skipped.
    const Case cases[] = {
        {"Gq,Lq", true, gq_lq},
        {"Gq Lq", true, gq_lq},
        {"Gq ,Lq", true, gq_lq},
        {"Gq\t,Lq", true, gq_lq},
        {"Gq,nosuch", true, range(0, 4)},
        {"time", true, {48, 49, 50}},
        {"Gq, Lq", false, {}},
        {"Gq,,Lq", false, {}},
        {"Gq  Lq", false, {}},
        {" Gq", false, {}},
        {"Gq ", false, {}},
        {"Gq,", false, {}},
        {",Gq", false, {}},
        {"Gq;Lq", false, {}},
        {"Gq_Lq", false, {}},
        {"Gq , Lq", false, {}},
        {"TEMP", false, {}},
        {"nosuch", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        auto sel = prepared();
        const auto before = sel;
        ASSERT_EQ(sel.set_enabled(std::string(c.text)), c.ok);
        if (c.ok) {
            EXPECT_EQ(sel.channel_index(), c.expected);
        } else {
            EXPECT_EQ(sel, before);
        }
    }
}

TEST(DataConfigurable, EnableByMask) {
    data_configurable sel;
    ASSERT_TRUE(sel.set_enabled(0x3));
    EXPECT_EQ(sel.channel_index(), range(0, 8));
    EXPECT_EQ(sel.channel_mask(), 0x3);
    // This is the highest channel bit, for slots 62 to 65. The new mask replaces the earlier 0x3
    // and does not add to it.
    ASSERT_TRUE(sel.set_enabled(0x8000000));
    EXPECT_EQ(sel.channel_index(), range(62, 66));
    // Bits outside the channel list are dropped from the mask too.
    ASSERT_TRUE(sel.set_enabled(0x10000800));
    // Of 0x10000800 only 0x800 belongs to a channel, the one that holds slot 37.
    EXPECT_EQ(sel.channel_index(), List{37});
    EXPECT_EQ(sel.channel_mask(), 0x800);

    // 0x10000000 has no bit in the channel list, so nothing is left of it and it is refused just
    // like 0.
    for (int refused : {0, 0x10000000}) {
        auto kept = prepared();
        const auto before = kept;
        EXPECT_FALSE(kept.set_enabled(refused));
        EXPECT_EQ(kept, before);
    }
}

TEST(DataConfigurable, EnableByIndices) {
    auto sel = prepared();
    const auto before = sel;
    // Slot 3 is valid but 66 is one past the end, so the list must be checked in full before any
    // of it is stored.
    EXPECT_FALSE(sel.set_enabled(List{3, 66}));
    EXPECT_FALSE(sel.set_enabled(List{}));
    EXPECT_EQ(sel, before);

    ASSERT_TRUE(sel.set_enabled(List{65}));
    EXPECT_EQ(sel.channel_mask(), 0x8000000);
    // Slot 37 brings 0x800 and slot 0 brings 0x1; the repeat lengthens the list but adds nothing
    // to the mask.
    ASSERT_TRUE(sel.set_enabled(List{37, 0, 37}));
    EXPECT_EQ(sel.size(), 3u);
    EXPECT_EQ(sel.channel_mask(), 0x801);

    // Re-enabling its own list keeps it whole.
    ASSERT_TRUE(sel.set_enabled(sel.channel_index()));
    EXPECT_EQ(sel.channel_index(), (List{37, 0, 37}));
    EXPECT_EQ(sel.channel_mask(), 0x801);
}

TEST(DataConfigurable, IndexToChannelAndName) {
    const data_configurable sel;
    EXPECT_EQ(sel.index_to_channel(0), 0x1);
    EXPECT_EQ(sel.index_to_channel(37), 0x800);
    EXPECT_EQ(sel.index_to_channel(65), 0x8000000);
    EXPECT_EQ(sel.index_to_channel(66), 0);
    EXPECT_EQ(sel.channel_name(0), "Gqw");
    EXPECT_EQ(sel.channel_name(65), "Bqz");
    EXPECT_EQ(sel.channel_name(66), "None");
    // The largest index catches a range check that adds one and wraps to 0.
    EXPECT_EQ(sel.channel_name(~0ul), "None");
}

TEST(DataConfigurable, ItemMaskSkipsInactiveNodesUnlessAll) {
    data_configurable sel;
    ASSERT_TRUE(sel.set_enabled(0x7));
    basic_data_node<double> node{};
    // Selected are 0x7, so of these flags 0x1 and 0x4 are common to both and make 0x5; 0x800 was
    // not asked for.
    node.flags = 0x1 | 0x4 | 0x800;
    EXPECT_EQ(sel.make_item_mask(node), 0);
    sel.set_all(true);
    EXPECT_EQ(sel.make_item_mask(node), 0x5);
    // Switched off again so that the node's own active flag is the only reason for the mask below.
    sel.set_all(false);
    node.active = true;
    EXPECT_EQ(sel.make_item_mask(node), 0x5);
}

TEST(DataConfigurable, EqualityCoversEveryField) {
    const auto base = prepared();
    EXPECT_EQ(base, prepared());

    // Each step starts again from base, so exactly one field differs and a comparison that leaves
    // this field out fails here.
    auto other = base;
    other.index.push_back(8);
    EXPECT_NE(other, base);
    other = base;
    other.mask = 0x5;
    EXPECT_NE(other, base);
    other = base;
    other.item_index[2] = {4};
    EXPECT_NE(other, base);
    other = base;
    // The key stays and only its list changes, so comparing keys alone would not be enough.
    other.item_index[1] = {0};
    EXPECT_NE(other, base);
    other = base;
    other.all = false;
    EXPECT_NE(other, base);
    other = base;
    other.buffer.back() = 'z';
    EXPECT_NE(other, base);
}
