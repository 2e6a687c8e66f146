// A configuration text or file becoming the session, and the check against a take.
#include "foundation/path_time_text.hpp"
#include "hub_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <utility>

namespace {

using namespace hub_test;
using QTX::veltra::configuration;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;
using QTX::veltra::state_change;

// Hips with Spine below it, and an inactive Prop, written by the configuration itself.
std::string configuration_text() {
    configuration source;
    // The first tuple fixes the element type, two C strings and a bool, and the bare braces after
    // it convert to that. Hips is inserted before Spine names it as its parent.
    for (const auto& [id, parent, active] :
         {std::tuple{"Hips", "", true}, {"Spine", "Hips", true}, {"Prop", "", false}}) {
        configuration_node_value slot;
        // The checks here are EXPECT because ASSERT returns without a value, which does not
        // compile in a function returning a string.
        EXPECT_TRUE(source.insert(id, slot, parent));
        // This is a copy, so the changed flag reaches the configuration only through the set call
        // below.
        configuration_node n = slot.get();
        n.active = active;
        slot.set(n);
    }
    std::string text;
    EXPECT_TRUE(source.write_string(text, false, false));
    return text;
}

// Each test gets an empty hub with its own configuration and a listener attached before anything
// loads, so the recorded codes include the reset that a load causes. Members are destroyed in
// reverse order, so the hub goes first and the codes its listener writes to go last.
class ConfigurationLoading : public ::testing::Test {
protected:
    void SetUp() override {
        config = std::make_shared<configuration>();
        hub = std::make_shared<shared_data>(config);
        hub->connect_state_listener([this](const state_change& c) { codes.push_back(c.code); });
    }

    std::vector<int> codes;
    temp_folder folder;
    std::shared_ptr<configuration> config;
    std::shared_ptr<shared_data> hub;
};

TEST_F(ConfigurationLoading, TextBecomesChannelsAndSkeleton) {
    ASSERT_TRUE(hub->load_configuration_string(configuration_text(), false));
    const auto channels = hub->get_channel_map();
    ASSERT_EQ(channels.size(), 3u);
    // Collected by name, so the check does not depend on which key each channel was given.
    std::map<std::string, bool> active;
    for (const auto& [key, c] : channels) {
        active[c.name] = c.active;
    }
    EXPECT_EQ(active,
              (std::map<std::string, bool>{{"Hips", true}, {"Prop", false}, {"Spine", true}}));
    configuration_node_value spine;
    ASSERT_TRUE(hub->get_configuration("Spine", spine));
    // Loading must write the hub's key into the configuration node, so both sides agree on one key
    // for each name.
    EXPECT_EQ(spine.get().key, hub->get_channel_key("Spine", false));
    EXPECT_EQ(hub->get_hierarchy().list().size(), 4u) << "root and three nodes";
    // Loading starts a new session: a listener hears the reset, and stays for the new one.
    EXPECT_EQ(codes, (std::vector<int>{state_change::Unknown, state_change::Configure}));
    std::string written;
    ASSERT_TRUE(hub->get_configuration_string(written, false, false));
    EXPECT_NE(written.find("Spine"), std::string::npos);
    EXPECT_EQ(hub->get_default_node().get().id, "default");
}

// The steps build on each other. The good file comes first so that there is a session to lose, and
// the broken one last because it does empty the session: a file that cannot be read fails before
// the reset, one that cannot be parsed fails after it.
TEST_F(ConfigurationLoading, FilesLoadOrLeaveTheSessionAsItWas) {
    log_capture log;
    const auto good = folder.path() / "good.json";
    const auto empty = folder.path() / "empty.json";
    const auto bad = folder.path() / "bad.json";
    std::ofstream(good) << configuration_text();
    // Opening the stream is what creates the file; writing an empty text leaves it at zero length.
    std::ofstream(empty) << "";
    std::ofstream(bad) << "{ not a configuration";

    ASSERT_TRUE(hub->load_configuration(good, false));
    // Taking the lines also empties the capture, so each later check sees only what its own load
    // logged.
    auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text,
              "loaded configuration file, \"" + QTX::veltra::to_string(good) + "\"");
    EXPECT_EQ(lines.back().severity, config_test::kInfo);

    // Each file is paired with the reason its warning must end with; the second is the system's
    // own text for a path that does not exist.
    const std::pair<std::filesystem::path, const char*> unreadable_files[] = {
        {empty, "the file is empty"},
        {folder.path() / "missing.json", "No such file or directory"},
    };
    for (const auto& [unreadable, why] : unreadable_files) {
        EXPECT_FALSE(hub->load_configuration(unreadable, false));
        lines = log.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text, "failed to load configuration file, \"" +
                                         QTX::veltra::to_string(unreadable) + "\", " + why);
        EXPECT_EQ(lines.back().severity, config_test::kWarn);
        EXPECT_EQ(hub->get_channel_map().size(), 3u) << "an unreadable file changed the session";
    }

    EXPECT_FALSE(hub->load_configuration(bad, false));
    EXPECT_TRUE(hub->get_channel_map().empty());
    EXPECT_TRUE(hub->get_configuration_list().empty());
}

TEST_F(ConfigurationLoading, SavedConfigurationLoadsAgain) {
    ASSERT_TRUE(hub->load_configuration_string(configuration_text(), false));
    const auto path = folder.path() / "saved.json";
    ASSERT_TRUE(hub->save_configuration(path, false));
    // A second hub with its own configuration, so whatever it holds afterwards can only have come
    // from the file.
    auto other = std::make_shared<shared_data>(std::make_shared<configuration>());
    ASSERT_TRUE(other->load_configuration(path, false));
    // The maps are compared with their keys, so loading the saved file must hand out the same key
    // for each channel as the first load did.
    EXPECT_EQ(other->get_channel_map(), hub->get_channel_map());
}

TEST_F(ConfigurationLoading, ConfigurationAgainstTake) {
    // Capturing starts before the load, so the empty log checked below covers the load as well as
    // the match.
    log_capture log;
    ASSERT_TRUE(hub->load_configuration_string(configuration_text(), false));
    QTX::veltra::take::info take;
    // Four items stand for three channels, since "7Spine" becomes "Spine". The inactive Prop has
    // to be listed too, as inactive channels take part in the comparison.
    for (const char* id : {"Hips", "7Spine", "Prop", "Spine"}) {
        take.items.emplace_back();
        take.items.back().id = id;
    }
    EXPECT_TRUE(hub->configuration_matches_take(hub->get_configuration_list(), take))
        << "ids that normalise alike are one";
    EXPECT_TRUE(log.take().empty());

    // Tail is added before Arm, yet Arm is reported first: the missing ids come out in sorted
    // order, not in the take's.
    take.items.emplace_back();
    take.items.back().id = "Tail";
    take.items.emplace_back();
    take.items.back().id = "Arm";
    EXPECT_FALSE(hub->configuration_matches_take(hub->get_configuration_list(), take));
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "take channel id \"Arm\" not in configuration");
    EXPECT_EQ(lines[1].text, "take channel id \"Tail\" not in configuration");

    // Only Hips is left, so the check now fails in the other direction, with one line each for
    // Prop and Spine.
    take.items.resize(1);
    EXPECT_FALSE(hub->configuration_matches_take(hub->get_configuration_list(), take));
    lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "configuration channel id \"Prop\" not in take definition");
}

TEST_F(ConfigurationLoading, NamedFilesOnTheSearchPath) {
    // A folder that is found under the requested name must still be refused, because it has no
    // text to return.
    std::filesystem::create_directory(folder.path() / "sub");
    std::ofstream(folder.path() / "page.txt") << "hello";
    ASSERT_TRUE(hub->set_search_path({folder.path()}));
    std::string text;
    ASSERT_TRUE(hub->uri_to_string("page.txt", text));
    EXPECT_EQ(text, "hello");
    EXPECT_FALSE(hub->uri_to_string("sub", text));
    EXPECT_FALSE(hub->uri_to_string("none.txt", text));
}

} // namespace
