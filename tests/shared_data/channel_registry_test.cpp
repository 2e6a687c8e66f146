// Channel names, keys, the channel map and each channel's place in the frame.
#include "hub_fixture.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <vector>

namespace {

using namespace hub_test;
using QTX::veltra::state_change;

// A key belongs to a name, not to a channel. Registering returns the new channel's key, or 0 when
// the name is empty or its channel already exists.
TEST(ChannelRegistry, KeysAreHandedOutInOrderAndKeptPerName) {
    auto hub = make_hub();
    EXPECT_EQ(hub->register_channel("Hips", true), 1u);
    EXPECT_EQ(hub->register_channel("Spine", false), 2u);
    // The same name once its id is made valid: one key, and the channel already exists.
    EXPECT_EQ(hub->register_channel("7Hips", true), 0u);
    EXPECT_EQ(hub->get_channel_key("7Hips", false), 1u);
    EXPECT_EQ(hub->register_channel("", true), 0u);
    EXPECT_EQ(hub->get_key(""), 0u);
    EXPECT_EQ(hub->get_channel_key("Head", false), 0u) << "a lookup created a key";
    // Unlike the lookup above, this call does hand out a key, the next one after 1 and 2, but it
    // makes no channel. That is why the channel map below holds two entries and the key map three.
    EXPECT_EQ(hub->get_key("Head"), 3u);

    const auto map = hub->get_channel_map();
    ASSERT_EQ(map.size(), 2u);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(map.at(1), (QTX::io::channel_info{1, "Hips", "", true}));
    EXPECT_EQ(map.at(2), (QTX::io::channel_info{2, "Spine", "", false}));
    EXPECT_EQ(hub->get_channel_id(2), "Spine");
    EXPECT_EQ(hub->get_channel_id(3), "");
    EXPECT_EQ(hub->get_channel_key_map().size(), 3u);
}

// An active channel starts with no flags and waits for a source; an inactive one is filled in at
// registration, so its node is usable without any source.
TEST(ChannelRegistry, ChannelNodeInTheFrame) {
    auto hub = make_hub();
    const auto a = hub->register_channel("A", true);
    const auto b = hub->register_channel("B", false);
    shared_data::frame_map f;
    hub->get_all_sync(f);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f.at(a).flags, 0u);
    EXPECT_TRUE(f.at(a).active);
    EXPECT_EQ(f.at(b).flags, 0x44u);
    EXPECT_FALSE(f.at(b).active);
    for (const auto i : {0, 4, 8, 62}) {
        EXPECT_EQ(f.at(b).values[i], 1.0) << i;
    }
    EXPECT_EQ(f.at(b).key, b);
}

TEST(ChannelRegistry, RemovingTheLastChannelEndsTheSession) {
    // Both locals are declared before the hub because its destruction still calls the frame
    // listener, which writes to them by reference.
    std::vector<int> codes;
    int frames = 0;
    auto hub = make_hub();
    hub->connect_state_listener([&](const state_change& c) { codes.push_back(c.code); });
    hub->connect_listener([&](const shared_data::frame_map&) { ++frames; });
    const auto a = hub->register_channel("A", true);
    const auto b = hub->register_channel("B", true);

    EXPECT_FALSE(hub->destroy_channel(0));
    EXPECT_FALSE(hub->destroy_channel(99));
    EXPECT_TRUE(hub->destroy_channel(a));
    EXPECT_TRUE(codes.empty()) << "removing one of several posted a state change";
    // With A gone, B alone completes a frame.
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(b)})));
    EXPECT_EQ(frames, 1);
    // A nonzero result shows the channel is new again, while the key is the one its name had
    // before.
    EXPECT_EQ(hub->register_channel("A", true), a) << "a name lost its key";
    // A has to go again so that B is the last channel when it is destroyed below.
    EXPECT_TRUE(hub->destroy_channel(a));

    EXPECT_TRUE(hub->destroy_channel(b));
    EXPECT_EQ(codes, (std::vector<int>{state_change::Configure, state_change::Unknown}));
    EXPECT_EQ(frames, 2) << "the session reset sends one empty frame";
    // The reset also forgets names: C gets 1, the key that A held.
    EXPECT_EQ(hub->register_channel("C", true), 1u) << "keys did not start again";
    hub->set_state_change(state_change(state_change::Quit));
    EXPECT_EQ(codes.back(), state_change::Quit) << "a listener was lost with the reset";
}

TEST(ChannelRegistry, MakeUuidGivesFreshCanonicalTexts) {
    auto hub = make_hub();
    const auto a = hub->make_uuid();
    const auto b = hub->make_uuid();
    // The pattern must match the whole text: lower case, a 4 opening the third group and one of 8,
    // 9, a or b opening the fourth, as in a random UUID.
    EXPECT_TRUE(std::regex_match(
        a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << a;
    EXPECT_NE(a, b);
}

} // namespace
