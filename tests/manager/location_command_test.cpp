/*
 * Drives the location and ractor commands both straight through the manager and as Lua chunks,
 * then judges them by the returned value, the vector the hub holds and the log lines. Taking the
 * captured lines also empties the capture, so a test discards what its setup logged before it
 * compares exact lines. Tests that need stored entries call open_database first; without it the
 * lists and files come from the snapshot or are absent. The last two tests need no manager and
 * feed documents directly to the from_string parsers.
 */
#include "manager/manager_fromstring.hpp"
#include "manager_fixture.hpp"
#include "shared_data/shared_data.hpp"

#include <array>
#include <gmock/gmock.h>
#include <limits>

namespace {

using manager_test::manager_fixture;
using line = config_test::log_capture::line;
using config_test::kError;
using config_test::kInfo;
using config_test::kWarn;
using QTX::veltra::lua_location;
using QTX::veltra::lua_ractor;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class location_commands : public manager_fixture {
protected:
    // Call it at most once in a test: copy_file throws when user.db is already there. A failed
    // ASSERT leaves only this helper, not the test that called it.
    void open_database() {
        std::filesystem::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
        ASSERT_TRUE(core->command_open_database("user.db"));
        // Drops whatever opening logged, so that the tests compare nothing but the lines of their
        // own commands.
        capture->take();
    }
    // Asks core anew on each call, so it stays usable after a test has replaced the manager.
    QTX::veltra::shared_data& hub() { return *core->get_shared_data(); }
    // Keeps the order of the list, which is what the sorting test looks at. The list is not
    // checked for null here, so a caller must be in a state that has one.
    std::vector<std::string> location_names() {
        std::vector<std::string> names;
        const auto list = core->command_location_list();
        for (const lua_location& l : list->items) {
            names.push_back(l.name);
        }
        return names;
    }
};

TEST_F(location_commands, location_bounds_refuse_with_the_three_numbers) {
    // Each row breaks one condition and leaves the other two satisfied. Latitude and longitude
    // exclude their limits, so 90, -90 and 180 themselves are refused; elevation includes its
    // lower limit, so that row has to go half a metre below it, to -1000.5.
    const struct {
        double latitude, longitude, elevation;
        const char* line;
    } refused[] = {
        {90, 0, 0, R"(location(90, 0, 0), failed precondition "-90 < latitude < 90")"},
        {-90, 0, 0, R"(location(-90, 0, 0), failed precondition "-90 < latitude < 90")"},
        {95, 10, 0, R"(location(95, 10, 0), failed precondition "-90 < latitude < 90")"},
        {0, 180, 0, R"(location(0, 180, 0), failed precondition "-180 < longitude < 180")"},
        {0, 0, 600001,
         R"(location(0, 0, 600001), failed precondition "-1000 <= elevation <= 600000")"},
        {0, 0, -1000.5,
         R"(location(0, 0, -1000.5), failed precondition "-1000 <= elevation <= 600000")"},
    };
    // Comparing with a vector of one line also proves that a refusal logs nothing further.
    for (const auto& r : refused) {
        EXPECT_FALSE(core->command_location(r.latitude, r.longitude, r.elevation, "a", "n"));
        EXPECT_EQ(capture->take(), (std::vector<line>{{kWarn, r.line}}));
    }
    // A NaN makes every ordered comparison false, so it can't satisfy -90 < latitude < 90 and is
    // refused like a number out of range. Only the condition is matched afterwards, because the
    // way a NaN prints differs between libraries.
    EXPECT_FALSE(core->command_location(std::nan(""), 0, 0, "", ""));
    const auto nan_line = capture->take();
    ASSERT_EQ(nan_line.size(), 1u);
    EXPECT_THAT(nan_line[0].text, HasSubstr("failed precondition \"-90 < latitude < 90\""));
    // 38, -97, 0 is where a manager starts. Still finding it here shows that none of the refused
    // calls stored a part of its arguments.
    EXPECT_EQ(hub().get_location(), (std::vector<double>{38, -97, 0}));

    // Just inside both open limits and exactly on the closed one: -1000 is accepted where -1000.5
    // was refused.
    EXPECT_TRUE(core->command_location(89.9, -179.9, -1000, "North", "Pole"));
    EXPECT_EQ(hub().get_location(), (std::vector<double>{89.9, -179.9, -1000}));
}

// From Lua, what is neither a number nor text Lua reads as one is no number: it fails the
// condition it is checked by, and nothing moves. Numeric text still counts.
TEST_F(location_commands, location_from_lua_refuses_what_is_not_a_number) {
    // The conditions are checked in the order of the arguments and the first failure is the one
    // reported: the first row has three bad arguments and names latitude alone. A left out
    // argument counts as no number, so "1, 2" fails on elevation. Lua itself reads neither "nan"
    // nor "inf" as a number, and the unit in "12 m" spoils the whole text.
    const struct {
        const char* arguments;
        const char* condition;
    } refused[] = {
        {R"("abc", "north", {}, "typo", "t")", "-90 < latitude < 90"},
        {"nil, 2, 3", "-90 < latitude < 90"},
        {"true, 2, 3", "-90 < latitude < 90"},
        {R"("nan", 2, 3)", "-90 < latitude < 90"},
        {R"(1, "inf", 3)", "-180 < longitude < 180"},
        {"1, {}, 3", "-180 < longitude < 180"},
        {"1, 2", "-1000 <= elevation <= 600000"},
        {R"(1, 2, "12 m")", "-1000 <= elevation <= 600000"},
    };
    for (const auto& r : refused) {
        // The arguments are pasted into the chunk as they stand, so the quotes inside the raw
        // strings are Lua's own.
        const std::string chunk = std::string("return manager:location(") + r.arguments + ")";
        EXPECT_EQ(run(chunk).text, "false\n") << chunk;
        const auto lines = capture->take();
        ASSERT_EQ(lines.size(), 1u) << chunk;
        EXPECT_EQ(lines[0].severity, kWarn) << chunk;
        EXPECT_THAT(lines[0].text,
                    HasSubstr(std::string("failed precondition \"") + r.condition + "\""))
            << chunk;
        EXPECT_EQ(hub().get_location(), (std::vector<double>{38, -97, 0})) << chunk;
    }
    // Lua's rules for numeric text apply: spaces around it are ignored and hexadecimal is read, so
    // " 8.25 " becomes 8.25 and "0x10" becomes 16.
    EXPECT_EQ(run(R"(return manager:location("47.5", " 8.25 ", "0x10", "a", "n"))").text, "true\n");
    EXPECT_EQ(hub().get_location(), (std::vector<double>{47.5, 8.25, 16}));
}

// No dimension a number: none is handed on, and the stored actor of the name (else the
// reference actor) decides; one that is not a number beside one that is is refused.
TEST_F(location_commands, ractor_from_lua_takes_no_text_as_a_dimension) {
    open_database();
    // Only the height is given, so the arm takes the height and the leg half of it: 180 is stored
    // as 180, 180, 90. That differs from the reference actor's 178, 178, 89, and the results below
    // tell which of the two was used.
    ASSERT_TRUE(core->command_ractor("Tall", 180, -1, -1));
    capture->take();
    // Nothing is stored under "r8", so the reference actor supplies all three dimensions.
    EXPECT_EQ(run(R"(return manager:ractor("r8", "abc", "x", "y"))").text, "true\n");
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{178, 178, 89}));
    EXPECT_EQ(run(R"(return manager:ractor("Tall", {}, nil, true))").text, "true\n");
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{180, 180, 90}));
    capture->take();
    // 190 is a number and "x" is not, so the call is refused as a whole; the height is not applied
    // on its own. The -1 is no offence, as it stands for a dimension left to be filled in.
    EXPECT_EQ(run(R"(return manager:ractor("Tall", 190, "x", -1))").text, "false\n");
    const auto lines = capture->take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, kWarn);
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{180, 180, 90}));
    // A given height fills the others from itself, not from the stored actor: 170 leads to arm 170
    // and leg 85, although "Tall" was stored with 180 and 90.
    EXPECT_EQ(run(R"(return manager:ractor("Tall", "170", -1, -1))").text, "true\n");
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{170, 170, 85}));
}

TEST_F(location_commands, a_move_of_a_kilometre_is_logged_once) {
    ASSERT_TRUE(core->command_location(52.5, 13.25, 30, "Berlin", "Lab"));
    EXPECT_EQ(
        capture->take(),
        (std::vector<line>{
            {kInfo, "set geographic location, latitude=52.5, longitude=13.25, elevation=30"}}));
    // The same place again is still a success, but it logs nothing because nothing moved.
    ASSERT_TRUE(core->command_location(52.5, 13.25, 30, "Berlin", "Lab"));
    EXPECT_THAT(capture->take(), IsEmpty());
    // Without a database the list is the snapshot: the chosen place, its name as it was.
    EXPECT_EQ(run("local l = manager:get_location_list().items[1] "
                  "return l.active, l.latitude, l.address")
                  .text,
              "1\n52.5\nBerlin\n");
}

TEST_F(location_commands, list_without_a_database_is_the_snapshot) {
    const auto list = core->command_location_list();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->items.size(), 1u);
    // Before any choice the single item is inactive and its latitude is 0, not the 38 that the hub
    // starts with, so the list can't be used to read the current place at this point.
    EXPECT_EQ(list->items[0].active, 0);
    EXPECT_EQ(list->items[0].latitude, 0);
    EXPECT_EQ(run("return manager:get_ractor_list()").text, "nil\n");

    // A location file is written all the same; an actor file is not.
    ASSERT_TRUE(core->command_location(10, 20, 0, "Here", "Home"));
    EXPECT_TRUE(core->command_save_location("places.json"));
    // The whole text is compared, so spacing and field order are part of the format. "Here"
    // arrives as the address, while "Home" is absent: the snapshot's name stays empty.
    EXPECT_EQ(read(data / "places.json"),
              "{\n  \"type\": \"location_list\",\n  \"items\": [\n    {\"type\": \"location\", "
              "\"key\": 0, \"name\": \"\", \"address\": \"Here\", \"latitude\": 10, "
              "\"longitude\": 20, \"elevation\": 0, \"active\": 1}\n  ]\n}");
    capture->take();
    // This refusal is silent: false is returned, but neither a file nor a log line appears.
    EXPECT_FALSE(core->command_save_ractor("actors.json"));
    EXPECT_FALSE(std::filesystem::exists(data / "actors.json"));
    EXPECT_THAT(capture->take(), IsEmpty());

    // No stored actor to take missing dimensions from: the reference actor's fill them.
    EXPECT_TRUE(core->command_ractor("Nobody", -1, 60, -1));
    // The given arm of 60 is kept; height 178 and leg 89 are the reference actor's.
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{178, 60, 89}));
}

TEST_F(location_commands, stored_locations_sort_by_name_from_the_greatest) {
    open_database();
    // Names compare by character code, so "b" is above "ab", "ab" above its own prefix "a", and
    // the capital "B" below them all. Each name has its own latitude, which later tells which item
    // was loaded.
    for (const auto& [name, latitude] :
         {std::pair{"b", 10.0}, {"ab", 20.0}, {"a", 30.0}, {"B", 40.0}}) {
        ASSERT_TRUE(core->command_location(latitude, 0, 0, "", name));
    }
    EXPECT_THAT(location_names(), ElementsAre("b", "ab", "a", "B"));
    // Saving then loading applies the first usable item: the greatest name, not the active one.
    ASSERT_TRUE(core->command_save_location("places.json"));
    // Moves away before loading. "z" is now the greatest name in the database but is not in the
    // file, so a later latitude of 10 can only have come from the file.
    ASSERT_TRUE(core->command_location(-30, 0, 0, "", "z"));
    capture->take();
    ASSERT_TRUE(core->command_load_location("places.json"));
    // Latitude 10 belongs to "b", the first item written. "B" at 40 was the active one at the time
    // of saving and is passed over.
    EXPECT_EQ(hub().get_location(), (std::vector<double>{10, 0, 0}));
    EXPECT_THAT(capture->take(), Contains(line{kInfo, "loaded location file, \"places.json\""}));
}

TEST_F(location_commands, actors_are_stored_by_name_and_shown_by_id) {
    open_database();
    // The name has two forms: the log shows "Tall", without the digits and the mark, while the
    // list and the lookup further down use the full "12Tall!".
    EXPECT_TRUE(core->command_ractor("12Tall!", 180, -1, -1));
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{180, 180, 90}));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kInfo, "set ractor definition, name=\"Tall\", height=180cm, "
                                         "arm=180cm, leg=90cm"}}));
    // No dimensions: the stored actor of the name, else the reference actor.
    EXPECT_TRUE(core->command_ractor("Other", -1, -1, -1));
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{178, 178, 89}));
    // Chosen again so that this actor, not "Other", is the current one when the file is saved.
    EXPECT_TRUE(core->command_ractor("12Tall!", -1, -1, -1));
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{180, 180, 90}));

    const auto list = core->command_ractor_list();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (const lua_ractor& r : list->items) {
        names.push_back(r.name);
    }
    // "Other" is listed too, so a call that gave no dimensions and fell back on the reference
    // actor has stored an entry all the same.
    EXPECT_THAT(names, ElementsAre("12Tall!", "Other"));

    // Save before the reset: the reset empties the actor list, which is nil from Lua afterwards,
    // and the file is then the only source for the load below.
    ASSERT_TRUE(core->command_save_ractor("actors.json"));
    ASSERT_TRUE(core->command_reset_ractor());
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{178, 178, 89}));
    EXPECT_EQ(run("return manager:get_ractor_list()").text, "nil\n");
    // Resetting again changes nothing and is still a success.
    EXPECT_TRUE(core->command_reset_ractor());

    capture->take();
    ASSERT_TRUE(core->command_load_ractor("actors.json"));
    // Loading applies the dimensions but logs only the file, without the "set ractor definition"
    // line that the direct command writes.
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{180, 180, 90}));
    EXPECT_EQ(capture->take(), (std::vector<line>{{kInfo, "loaded ractor file, \"actors.json\""}}));
}

TEST_F(location_commands, actor_dimensions_that_are_not_finite_are_refused) {
    open_database();
    // An actor that is neither the reference nor "nanman" is current during the refusals, so any
    // change they made would show.
    ASSERT_TRUE(core->command_ractor("Tall", 180, -1, -1));
    capture->take();
    // In Lua these divisions yield NaN, infinity and negative infinity instead of raising an
    // error. Infinities count as given dimensions, so this is not the case of no dimensions at all
    // and is refused.
    EXPECT_EQ(run("return manager:ractor('nanman', 0/0, 1/0, -1/0)").text, "false\n");
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // One bad value is enough, in any of the three places. In the last row the other two are only
    // left out, and the infinite height is still refused instead of being used to fill them.
    const std::array<double, 3> refused[] = {
        {nan, 170, 80}, {180, inf, 90}, {180, 180, -inf}, {inf, -1, -1}};
    for (const auto& [height, arm, leg] : refused) {
        EXPECT_FALSE(core->command_ractor("nanman", height, arm, leg));
    }
    const auto lines = capture->take();
    // The lines were not taken between the calls: four from the rows and one from the Lua chunk
    // make five.
    ASSERT_EQ(lines.size(), std::size(refused) + 1);
    for (const line& l : lines) {
        EXPECT_EQ(l.severity, kWarn);
        EXPECT_THAT(l.text, StartsWith("ractor(\"nanman\", "));
    }
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{180, 180, 90}));
    // The preference and the stored list are checked besides the hub, since a refused name must
    // reach none of the three.
    EXPECT_EQ(core->command_get_preference()->ractor.name, "Tall");
    const auto list = core->command_ractor_list();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->items.size(), 1u);
    EXPECT_EQ(list->items[0].name, "Tall");
    // None of them a number: no dimensions given, the stored actor of the name decides.
    EXPECT_TRUE(core->command_ractor("Tall", nan, nan, nan));
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{180, 180, 90}));
}

TEST_F(location_commands, open_database_applies_the_stored_active_choice) {
    open_database();
    ASSERT_TRUE(core->command_location(48.2, 16.37, 190, "Vienna", "Office"));
    // An arm of 185 can't be derived from a height of 190, so finding it again later proves that
    // the stored dimensions were read back.
    ASSERT_TRUE(core->command_ractor("Tall", 190, 185, 95));
    // A new manager on the same data folder has chosen nothing: the database decides.
    core.reset();
    // The old manager has to be gone first. Assigning without the reset would build the new one
    // while the old one still lived on the same folder.
    core = std::make_unique<QTX::veltra::manager>(data.string());
    // Repeats what SetUp did for the first manager, so that names resolve in the data folder
    // alone.
    core->command_set_search_path("");
    // Building a manager on the folder does not bring the choice back; only opening the database
    // does.
    EXPECT_EQ(hub().get_location(), (std::vector<double>{38, -97, 0}));
    capture->take();
    ASSERT_TRUE(core->command_open_database("user.db"));
    EXPECT_EQ(hub().get_location(), (std::vector<double>{48.2, 16.37, 190}));
    EXPECT_EQ(hub().get_ractor(), (std::vector<double>{190, 185, 95}));
    const auto lines = capture->take();
    EXPECT_THAT(lines, Contains(line{kInfo, "set geographic location, latitude=48.2, "
                                            "longitude=16.37, elevation=190"}));
    EXPECT_THAT(lines, Contains(line{kInfo, "set ractor definition, name=\"Tall\", "
                                            "height=190cm, arm=185cm, leg=95cm"}));
}

TEST_F(location_commands, load_failures_name_the_file) {
    // Valid JSON, but a lone location and not a list, so both the location and the actor loader
    // turn it down.
    write("single.json", R"({"type": "location", "latitude": 1, "longitude": 2})");
    write("broken.json", "{");
    // Two kinds of failure: a file that is there but yields no usable item is an error, while a
    // missing file or an unusable name breaks a precondition and is a warning.
    const struct {
        const char* chunk;
        line logged;
    } cases[] = {
        {"return manager:load_location('single.json')",
         {kError, "failed to load location file, \"single.json\""}},
        {"return manager:load_location('broken.json')",
         {kError, "failed to load location file, \"broken.json\""}},
        {"return manager:load_ractor('single.json')",
         {kError, "failed to load ractor file, \"single.json\""}},
        {"return manager:load_location('missing.json')",
         {kWarn, R"(load_location("missing.json"), failed precondition )"
                 R"("file_exists("missing.json") == true")"}},
        {"return manager:save_location('take')",
         {kWarn, R"(save_location("take"), failed precondition "is_filename("take") == true")"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.chunk).text, "false\n") << c.chunk;
        EXPECT_EQ(capture->take(), (std::vector<line>{c.logged})) << c.chunk;
    }
}

// The parsers over the documents they accept and the items they skip.
TEST(location_documents, first_readable_item_wins) {
    // An item is skipped when its key is not whole (1.5), when a coordinate is missing, or in XML
    // when it has no point. Fields missing from the accepted item take defaults: the list case
    // gets elevation 0, the geocode case an empty address and active 0.
    const struct {
        const char* name;
        std::string text;
        bool read;
        lua_location expected;
    } cases[] = {
        {"list",
         R"({"type": "location_list", "items": [
            {"key": 1.5, "latitude": 1, "longitude": 1},
            {"latitude": 2},
            {"key": 3, "name": "N", "address": "A", "latitude": 4, "longitude": 5, "active": 1}]})",
         true,
         {3, "N", "A", 4, 5, 0, 1}},
        {"single location", R"({"type": "location", "latitude": 1, "longitude": 2})", false, {}},
        {"no items", R"({"type": "location_list"})", false, {}},
        {"bad number",
         R"({"type": "location_list", "items": [{"latitude": "x", "longitude": 1}]})",
         false,
         {}},
        {"geocode",
         R"(<?xml version="1.0"?><geocode><location key="2" active="1"><name>G</name>)"
         R"(<address>Street</address></location><location key="7"><name>P</name>)"
         R"(<point><latitude>1.5</latitude><longitude>2.5</longitude><elevation>3</elevation>)"
         R"(</point></location></geocode>)",
         true,
         {7, "P", "", 1.5, 2.5, 3, 0}},
        {"malformed", "{\"type\": ", false, {}},
    };
    for (const auto& c : cases) {
        // Starts with values that no case expects, so a field left over after a success, or one
        // written during a failure, shows up in the comparisons.
        lua_location place{99, "old", "old", 9, 9, 9, 9};
        EXPECT_EQ(QTX::veltra::from_string(c.text, place), c.read) << c.name;
        // A failed parse must leave the caller's object exactly as it was, including when some
        // items were examined first.
        const lua_location expected =
            c.read ? c.expected : lua_location{99, "old", "old", 9, 9, 9, 9};
        EXPECT_EQ(place.key, expected.key) << c.name;
        EXPECT_EQ(place.name, expected.name) << c.name;
        EXPECT_EQ(place.address, expected.address) << c.name;
        EXPECT_EQ(place.latitude, expected.latitude) << c.name;
        EXPECT_EQ(place.longitude, expected.longitude) << c.name;
        EXPECT_EQ(place.elevation, expected.elevation) << c.name;
        EXPECT_EQ(place.active, expected.active) << c.name;
    }
}

TEST(location_documents, actor_dimensions_fill_from_the_height) {
    // A missing arm becomes the height and a missing leg half of it: 170 gives 170 and 85. A given
    // value is kept, so the XML case has arm 160 but leg 70. An arm that is text rejects its whole
    // item although the height is readable, and an item without a height has nothing to fill from.
    // The list type must match even if its items would fit.
    const struct {
        const char* name;
        std::string text;
        bool read;
        lua_ractor expected;
    } cases[] = {
        {"height only",
         R"({"type": "ractor_list", "items": [{"name": "A", "height": 170}]})",
         true,
         {5, "A", 170, 170, 85, 1}},
        {"skips a bad item",
         R"({"type": "ractor_list", "items": [{"height": 1, "arm": "x"}, {"arm": 2},
            {"name": "B", "height": 180, "arm": 181, "leg": 92}]})",
         true,
         {5, "B", 180, 181, 92, 1}},
        {"xml",
         R"(<?xml version="1.0"?><ractor><definition><name>X</name><measurement>)"
         R"(<height>160</height><leg>70</leg></measurement></definition></ractor>)",
         true,
         {5, "X", 160, 160, 70, 1}},
        {"wrong type", R"({"type": "location_list", "items": [{"height": 170}]})", false, {}},
    };
    for (const auto& c : cases) {
        // Unlike the location parser, a success here leaves key and active alone: the expected 5
        // and 1 are the values set on this line.
        lua_ractor actor{5, "old", 1, 1, 1, 1};
        EXPECT_EQ(QTX::veltra::from_string(c.text, actor), c.read) << c.name;
        const lua_ractor expected = c.read ? c.expected : lua_ractor{5, "old", 1, 1, 1, 1};
        EXPECT_EQ(actor.key, expected.key) << c.name;
        EXPECT_EQ(actor.name, expected.name) << c.name;
        EXPECT_EQ(actor.height, expected.height) << c.name;
        EXPECT_EQ(actor.arm, expected.arm) << c.name;
        EXPECT_EQ(actor.leg, expected.leg) << c.name;
        EXPECT_EQ(actor.active, expected.active) << c.name;
    }
}

} // namespace
