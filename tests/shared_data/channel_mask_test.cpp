// The channels sources are asked to deliver: from the source definition, the setting, or the
// caller's own mask.
#include "hub_fixture.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace hub_test;

// One row gives the three places a mask can come from and what the call must leave behind.
struct mask_case {
    const char* label;
    // The source definition's text; null: no file.
    const char* definition;
    // "imu_channel_mask"; null: not set.
    const char* setting;
    // Goes in as the caller's request and is overwritten with the answer; when the call returns
    // false it must come back unchanged.
    int mask;
    bool result;
    int expected;
};

class ChannelMask : public ::testing::TestWithParam<mask_case> {};

TEST_P(ChannelMask, FollowsDefinitionThenSettingThenCaller) {
    const auto& c = GetParam();
    temp_folder folder;
    auto hub = make_hub();
    const auto file = folder.path() / "source.xml";
    // The path is set in every row, so a null definition stands for a named file that does not
    // exist.
    ASSERT_TRUE(hub->write_system_nvp("source_definition", file.string()));
    if (c.definition != nullptr) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the hub reads it.
        std::ofstream(file) << c.definition;
    }
    if (c.setting != nullptr) {
        ASSERT_TRUE(hub->write_system_nvp("imu_channel_mask", c.setting));
    }
    int mask = c.mask;
    EXPECT_EQ(hub->get_system_channel_mask(mask), c.result);
    EXPECT_EQ(mask, c.expected);
}

constexpr const char* kDefinition =
    "<?xml version=\"1.0\"?><configurable source=\"x\"><Gq/><group a=\"1\"><la/></group>"
    "</configurable>";

// A malformed file or another root element falls through to the setting, and a setting of "0" or
// "x" falls through to the caller. There 0x1007fff loses its low twelve bits and becomes
// 0x1007000, while 0x8 and 0 have none of the raw bits and become 0x1f80013.
INSTANTIATE_TEST_SUITE_P(
    Sources, ChannelMask,
    ::testing::Values(
        mask_case{"Definition", kDefinition, "3", 0x7000, true, 0x11},
        mask_case{"DefinitionOverNegativeCaller", kDefinition, nullptr, -1, true, 0x11},
        mask_case{"MalformedDefinition", "<configurable><Gq>", "3", 0, true, 3},
        mask_case{"OtherDocument", "<node><Gq/></node>", nullptr, 0x8, true, 0x1f80013},
        mask_case{"Setting", nullptr, "4096", 0x8, true, 0x1000},
        mask_case{"SettingNotPositive", nullptr, "0", 0x7000, true, 0x7000},
        mask_case{"RawCallerKeepsRawChannels", nullptr, nullptr, 0x1007fff, true, 0x1007000},
        mask_case{"RawTriples", nullptr, nullptr, 0x7000, true, 0x7000},
        mask_case{"OtherCaller", nullptr, nullptr, 0x8, true, 0x1f80013},
        mask_case{"ZeroCaller", nullptr, "x", 0, true, 0x1f80013},
        mask_case{"NegativeCaller", nullptr, nullptr, -1, false, -1}),
    [](const auto& p) { return std::string(p.param.label); });

} // namespace
