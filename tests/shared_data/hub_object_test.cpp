// The hub as a whole: what a new hub holds, the session reset and the end of its life.
#include "hub_fixture.hpp"
#include "shared_data/shared_constants.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace hub_test;
using QTX::veltra::shared_data_access;
using QTX::veltra::state_change;

TEST(HubObject, NewHub) {
    auto config = std::make_shared<QTX::veltra::configuration>();
    auto hub = std::make_shared<shared_data>(config);
    // Starts with a node in it, so that an empty result proves the call replaced the map's
    // contents and did not just leave them alone.
    frame_map f = frame_of({make_node(3)});
    ASSERT_TRUE(hub->get_all_sync(f));
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(hub->get_search_path(),
              std::vector<std::filesystem::path>{std::filesystem::current_path()});
    EXPECT_EQ(shared_data_access::default_node(*hub).id, "default");
    EXPECT_FALSE(hub->is_active_take());
    EXPECT_FALSE(hub->is_tracking());
    // Keys count from 1, which leaves 0 free as the answer for a name that has no channel.
    EXPECT_EQ(hub->register_channel("first", true), 1u);
}

TEST(HubObject, ClearSendsOneEmptyFrameAndStateAndKeepsTheListeners) {
    struct listener {
        std::vector<std::size_t> frames;
        std::vector<int> codes;
    };
    // The connected lambdas refer to these elements, so the array is declared before the hub and
    // outlives it.
    listener listeners[2];
    auto hub = make_hub();
    for (auto& l : listeners) {
        hub->connect_listener([&l](const frame_map& f) { l.frames.push_back(f.size()); });
        hub->connect_state_listener([&l](const state_change& c) { l.codes.push_back(c.code); });
    }
    const auto a = hub->register_channel("A", true);
    hub->write_system_nvp("kept", "yes");
    // A is the only active channel, so this one call completes a frame and each listener gets a
    // map with one node.
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(a)})));
    ASSERT_TRUE(hub->set_pose("pending"));

    ASSERT_TRUE(hub->clear());
    for (const auto& l : listeners) {
        // The 1 is the frame published before the reset, the 0 the empty frame that clear sends.
        EXPECT_EQ(l.frames, (std::vector<std::size_t>{1, 0}));
        EXPECT_EQ(l.codes, std::vector<int>{state_change::Unknown});
    }
    EXPECT_TRUE(hub->get_channel_map().empty());
    EXPECT_EQ(hub->get_channel_key("A", false), 0u);
    // Key numbering starts again with the reset, so a key kept from the earlier session may now
    // belong to another channel.
    const auto again = hub->register_channel("A", true);
    EXPECT_EQ(again, 1u);
    ASSERT_TRUE(hub->set_all(1, 0, frame_of({make_node(again)})));
    hub->set_state_change(state_change(state_change::Quit));
    // The services' listeners serve the next session too.
    for (const auto& l : listeners) {
        EXPECT_EQ(l.frames, (std::vector<std::size_t>{1, 0, 1}));
        EXPECT_EQ(l.codes, (std::vector<int>{state_change::Unknown, state_change::Quit}));
    }
    std::string v;
    EXPECT_TRUE(hub->read_system_nvp("kept", v)) << "the reset emptied the settings";
    // A pose is refused while another is pending, so the refusal shows that "pending" outlived the
    // reset.
    EXPECT_FALSE(hub->set_pose("other")) << "the reset dropped a pending start pose";
}

TEST(HubObject, ClearEmptiesTheConfiguration) {
    auto config = std::make_shared<QTX::veltra::configuration>();
    // The hub works on the same configuration object that the test holds, so what clear does to it
    // can be seen through `config`.
    auto hub = std::make_shared<shared_data>(config);
    QTX::veltra::configuration_node_value node(QTX::veltra::configuration_node("Hips", "", ""));
    ASSERT_TRUE(config->insert("Hips", node, ""));
    ASSERT_FALSE(config->get_list().empty());
    hub->clear();
    QTX::veltra::configuration_node_value out;
    EXPECT_FALSE(config->get_node("Hips", out));
}

TEST(HubObject, DestructionWaitsForARunningJob) {
    auto hub = make_hub();
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    boost::asio::post(shared_data_access::jobs(*hub), [&] {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    });
    // Without this wait the hub could be gone before the job began, and the test would say nothing
    // about a running one.
    ASSERT_TRUE(wait_for([&] { return started.load(); }));
    // This is the only owner, so the destructor runs here and must not return before the job has
    // set `finished`.
    hub.reset();
    EXPECT_TRUE(finished);
}

// The name tables are indexed by number, so moving an entry changes what an existing index means.
// The service type has to match the one the browsing tests expect.
TEST(SharedNames, TablesEveryUnitSees) {
    using namespace QTX::veltra;
    EXPECT_EQ(Default::XMLPreamble, std::string(Default::XMLMagic) + " version=\"1.0\"?>");
    EXPECT_EQ(Default::PluginTypeName[0], "unknown");
    EXPECT_EQ(Default::PluginTypeName[1], "exporter");
    EXPECT_EQ(Default::PluginTypeName[2], "source");
    EXPECT_EQ(Default::PluginTypeName[3], "tracker");
    EXPECT_EQ(Service::Name[3], "http");
    EXPECT_EQ(Default::DataServiceType, "_kavrelmocap._tcp");
}

} // namespace
