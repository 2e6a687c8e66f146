/*
 * Checks what a Lua script sees of the bound value types: C++ makers build sample values, short
 * chunks read, write, copy or print them, and the returned text is compared with what is expected.
 * The fixture registers the makers as Lua globals before a test body runs, and gives each test its
 * own Lua state. The configuration node is different: it is one static object, so a write made by
 * one test is still there for the tests that run after it in the same process. Two tests walk
 * property_table, so a property listed there is covered by both the read and the write checks
 * where they apply.
 */
#include "lua/bind/bind.hpp"
#include "lua/lua_state.hpp"
#include "lua/values/lua_configuration_node.hpp"
#include "lua/values/lua_export_type.hpp"
#include "lua/values/lua_location.hpp"
#include "lua/values/lua_network.hpp"
#include "lua/values/lua_system.hpp"
#include "lua/values/lua_usertype_list.hpp"
#include "lua/values/lua_version.hpp"
#include "takes/info/lua_take.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace QTX::veltra;
namespace lb = QTX::veltra::lua_bind;
namespace texts = QTX::veltra::lua_bind::texts;
using ::testing::StartsWith;

// The coordinates are exact in binary, and key 4 matters to the list tests, where it is told apart
// from the second element's 5.
lua_location sample_location() {
    lua_location l;
    l.key = 4;
    l.name = "Lab";
    l.address = "1 Main St";
    l.latitude = 52.5;
    l.longitude = 13.25;
    l.elevation = 30;
    l.active = 1;
    return l;
}

lua_take sample_take() {
    lua_take t;
    t.version = 3;
    t.name = "walk";
    t.timecode = "01:00:00:00";
    t.location = {1, 2, 3};
    lua_take_channel c;
    // 2^33 + 7 = 8589934599 does not fit in 32 bits; a read cut to 32 bits would give 7, so
    // read_values can tell that the whole key arrives.
    c.key = (std::uint64_t{1} << 33) + 7;
    c.id = "Hips";
    t.items = {c, c};
    return t;
}

// Starts from sample_location but with active 0 and latitude 10. read_values expects
// valid_location to be false for this value and the latitude to come from the nested copy.
lua_preference sample_preference() {
    lua_preference p;
    p.location = sample_location();
    p.location.active = 0;
    p.location.latitude = 10;
    p.data_path = "/d";
    return p;
}

// One shared node, so handles made in Lua and here see the same values.
configuration_node_value& shared_node() {
    // Built once, on the first call, and never reset. Tests must not count on its starting values,
    // only on what they have just written themselves.
    static configuration_node_value node = [] {
        configuration_node n("Hips", "Hips", "file://t");
        // 2^32 + 5 = 4294967301. Lua reads this key as 5, the low 32 bits, while the C++ side
        // keeps the full number; the node test checks both.
        n.key = (std::uint64_t{1} << 32) + 5;
        return configuration_node_value(n);
    }();
    return node;
}

lua_configuration_node make_node() {
    return lua_configuration_node(shared_node());
}
lua_take make_take() {
    return sample_take();
}
lua_location make_location() {
    return sample_location();
}
lua_preference make_preference() {
    return sample_preference();
}
lua_ractor make_ractor() {
    return {2, "A", 178, 178, 89, 1};
}
QTX::veltra::lua_version make_version() {
    return {};
}
lua_export_type make_export_type() {
    lua_export_type e;
    e.id = "csv";
    e.mode = 3;
    return e;
}
lua_system_db make_system_db() {
    return {"n", "v", "d"};
}
lua_system_info make_system_info() {
    lua_system_info i;
    i.disk_free = 5;
    i.disk_capacity = 9;
    return i;
}
lua_wifi make_wifi() {
    lua_wifi w;
    w.essid = "net";
    w.has_password = true;
    return w;
}
lua_zeroconf make_zeroconf() {
    return {"unit", "unit-a", "10.0.0.2", 32076};
}
lua_service make_service() {
    return {"console", 32075};
}
// The two elements differ only in key, 4 and then 5, so a test can see which one is left after an
// erase and add them up to 9 when iterating.
std::unique_ptr<lua_usertype_list<lua_location>> make_location_list() {
    auto list = std::make_unique<lua_usertype_list<lua_location>>();
    list->items = {sample_location(), sample_location()};
    list->items[1].key = 5;
    return list;
}
// Its one element is a handle on the shared node, which gives the write test a second way to that
// node and the list test a list of the wrong element type.
std::unique_ptr<lua_usertype_list<lua_configuration_node>> make_node_list() {
    auto list = std::make_unique<lua_usertype_list<lua_configuration_node>>();
    list->items = {make_node()};
    return list;
}

// Runs as a C function inside a protected call, so a Lua error during registration comes back as a
// message to the fixture. It leaves no results on the stack, hence 0. The names must match the
// maker names in property_table.
int bind_makers(lua_State* L) {
    lb::set_function<&make_node>(L, "make_node");
    lb::set_function<&make_take>(L, "make_take");
    lb::set_function<&make_location>(L, "make_location");
    lb::set_function<&make_preference>(L, "make_preference");
    lb::set_function<&make_ractor>(L, "make_ractor");
    lb::set_function<&make_version>(L, "make_version");
    lb::set_function<&make_export_type>(L, "make_export_type");
    lb::set_function<&make_system_db>(L, "make_system_db");
    lb::set_function<&make_system_info>(L, "make_system_info");
    lb::set_function<&make_wifi>(L, "make_wifi");
    lb::set_function<&make_zeroconf>(L, "make_zeroconf");
    lb::set_function<&make_service>(L, "make_service");
    lb::set_function<&make_location_list>(L, "make_location_list");
    lb::set_function<&make_node_list>(L, "make_node_list");
    return 0;
}

class lua_values : public ::testing::Test {
protected:
    lua_values() {
        std::string message;
        // The state member is already constructed when this body runs. A fatal assertion cannot be
        // used in a constructor, so a failure here is recorded and the test body still runs.
        EXPECT_TRUE(lb::call_protected(state.native(), &bind_makers, nullptr, message)) << message;
    }
    // The chunk's status and text.
    std::pair<int, std::string> run(const std::string& chunk) {
        // The reply carries the status in its first byte and the text in the rest. An empty reply
        // becomes status -1, which matches neither the 0 that ok expects nor the 1 that
        // expect_error expects.
        const std::string r = state.command_line(chunk, "test");
        return {r.empty() ? -1 : r.front(), r.empty() ? "" : r.substr(1)};
    }
    // Each value the chunk returns is one line of the text: "return 5, 9" gives "5\n9\n", and a
    // chunk that returns nothing gives an empty text.
    std::string ok(const std::string& chunk) {
        const auto [status, text] = run(chunk);
        EXPECT_EQ(status, 0) << chunk << ": " << text;
        return text;
    }
    // Compares only the start of the text, so anything that follows the message is left unchecked.
    void expect_error(const std::string& chunk, const std::string& message) {
        const auto [status, text] = run(chunk);
        EXPECT_EQ(status, 1) << chunk;
        EXPECT_THAT(text, StartsWith(message)) << chunk;
    }

    // Globals set by one chunk stay for later chunks of the same test; the list test relies on
    // this.
    lua_state state;
};

// Every type's properties in registration order with the Lua type a read gives; names that are
// no property read as nil.
struct type_properties {
    const char* maker;
    // Must not be empty: the write test takes the first entry as the property it tries to assign.
    std::vector<std::pair<const char*, const char*>> properties;
    // Some of these are set in the C++ samples, such as the location's name and the take's
    // timecode, and still have to read as nil.
    std::vector<const char*> not_properties;
};

std::vector<type_properties> property_table() {
    const char* s = "string";
    const char* n = "number";
    const char* b = "boolean";
    const char* u = "userdata";
    return {
        {"make_node",
         {{"key", n},
          {"id", s},
          {"name", s},
          {"source", s},
          {"gselect", n},
          {"time_step", n},
          {"gain", n},
          {"gain_sensor", n},
          {"pipeline_select", n},
          {"track_gyroscope_bias", n},
          {"node_version", n},
          {"calibrate", u},
          {"geomagnetic", u},
          {"active", b},
          {"bus", b},
          {"parent", s},
          {"parent_id", s},
          {"mass", n},
          {"uuid", s},
          {"flags", n},
          {"rotate", u},
          {"translate", u},
          {"marker", u},
          {"tree_doc", s}},
         {"pose", "orient"}},
        {"make_export_type", {{"id", s}, {"description", s}, {"option", s}, {"mode", n}}, {}},
        {"make_location",
         {{"key", n},
          {"address", s},
          {"latitude", n},
          {"longitude", n},
          {"elevation", n},
          {"active", n}},
         {"name"}},
        {"make_preference",
         {{"location", u},
          {"ractor", u},
          {"data_path", s},
          {"log_path", s},
          {"database_path", s},
          {"valid_location", b}},
         {}},
        {"make_ractor",
         {{"key", n}, {"name", s}, {"height", n}, {"arm", n}, {"leg", n}, {"active", n}},
         {}},
        {"make_service", {{"description", s}, {"port", n}}, {}},
        {"make_system_db", {{"name", s}, {"value", s}, {"description", s}}, {}},
        {"make_system_info",
         {{"uptime", n},
          {"remaining", n},
          {"connected", n},
          {"odometer", n},
          {"battery_level", n},
          {"battery_state", n},
          {"disk_free", n},
          {"disk_capacity", n},
          {"serial_number", s},
          {"uuid", s}},
         {}},
        {"make_take",
         {{"version", n},
          {"uuid", s},
          {"name", s},
          {"description", s},
          {"start", s},
          {"end", s},
          {"start_time", n},
          {"end_time", n},
          {"location", u},
          {"geomagnetic", u},
          {"time_step", n},
          {"num_node", n},
          {"num_frame", n},
          {"frame_stride", n},
          {"channel_mask", n},
          {"flags", n},
          {"working", s},
          {"stream_path", s},
          {"configuration_path", s},
          {"info_path", s},
          {"items", u}},
         {"timecode"}},
        {"make_version",
         {{"product_name", s},
          {"platform_name", s},
          {"version", s},
          {"is_kavrel", b},
          {"is_bus", b}},
         {}},
        {"make_wifi",
         {{"key", n},
          {"hwid", s},
          {"essid", s},
          {"has_password", b},
          {"signal", n},
          {"channel", n},
          {"type", n},
          {"active", n}},
         {"password"}},
        {"make_zeroconf", {{"name", s}, {"hostname", s}, {"address", s}, {"port", n}}, {}},
    };
}

// Builds one chunk for each type. For make_service it is "local v = make_service() return
// type(v['description']), type(v['port']), 1", and the expected text is "string\nnumber\n1\n".
TEST_F(lua_values, every_property_reads_as_its_lua_type) {
    for (const type_properties& t : property_table()) {
        std::string chunk = std::string("local v = ") + t.maker + "() return ";
        std::string expected;
        for (const auto& [name, type] : t.properties) {
            chunk += std::string("type(v['") + name + "']), ";
            expected += std::string(type) + "\n";
        }
        for (const char* name : t.not_properties) {
            chunk += std::string("type(v['") + name + "']), ";
            expected += "nil\n";
        }
        // Each type() call is followed by a comma, so the list needs a last value to be valid Lua.
        chunk += "1";
        EXPECT_EQ(ok(chunk), expected + "1\n") << t.maker;
    }
}

TEST_F(lua_values, values_refuse_writes_and_construction) {
    for (const type_properties& t : property_table()) {
        const std::string maker = t.maker;
        const char* property = t.properties.front().first;
        // Members are read-only variables; getter properties are read-only properties.
        const bool getter = maker == "make_node";
        // Assigns the property its own value, so the type is right and only the read-only rule can
        // refuse it.
        expect_error("local v = " + maker + "() v." + property + " = v." + property,
                     getter ? texts::readonly_property : texts::readonly_variable);
        // An unknown name reads as nil without an error, but assigning to it must raise one.
        expect_error("local v = " + maker + "() v.nothing = 1", texts::no_new_index);
    }
    // The two kinds of refusal go by property, not by type: the node's key is a getter while its
    // tree_doc is a variable, and the preference has them the other way round.
    expect_error("make_node().tree_doc = 'x'", texts::readonly_variable);
    expect_error("make_preference().valid_location = true", texts::readonly_property);
    expect_error("take.new()", texts::not_constructible);
    expect_error("location_list.new()", texts::not_constructible);
}

TEST_F(lua_values, tostring_is_the_json_document) {
    // Adds the newline that ends each returned value. The expected text comes from the C++ stream
    // operator, so these checks hold the two outputs together rather than fixing the wording.
    auto printed = [](const auto& value) {
        std::ostringstream out;
        out << value;
        return out.str() + "\n";
    };
    EXPECT_EQ(ok("return tostring(make_take())"), printed(sample_take()));
    EXPECT_EQ(ok("return tostring(make_preference())"), printed(sample_preference()));
    EXPECT_EQ(ok("return tostring(make_version())"), printed(QTX::veltra::lua_version()));
    EXPECT_EQ(ok("return tostring(make_location_list())"), printed(*make_location_list()));
    // Both sides read the shared node, so earlier writes to it change both texts alike.
    EXPECT_EQ(ok("return tostring(make_node())"), printed(make_node()));
}

TEST_F(lua_values, read_values) {
    // Integers print without a fraction and floating-point values with one, so the key and the
    // count are plain digits while the third location number is "3.0".
    EXPECT_EQ(ok("local t = make_take() return t.items[1].key, #t.items, t.location[3], "
                 "t.timecode"),
              std::to_string((std::uint64_t{1} << 33) + 7) + "\n2\n3.0\nnil\n");
    EXPECT_EQ(ok("local p = make_preference() return p.valid_location, p.location.latitude"),
              "false\n10.0\n");
    EXPECT_EQ(ok("local v = make_version() return v.version, v.product_name, v.is_bus"),
              "4.2.0\nVeltra\nfalse\n");
    EXPECT_EQ(ok("local s = make_system_info() return s.disk_free, s.disk_capacity"), "5\n9\n");
}

// The assigned text is Lua source, so a string brings its own quotes; read_back is the printed
// result without its final newline.
struct node_write {
    const char* property;
    const char* assigned;
    const char* read_back;
};

TEST_F(lua_values, node_writes_pass_the_validator_and_reach_every_holder) {
    // Out-of-range input is adjusted rather than raised as an error: gain 1.5 becomes 1, time_step
    // -5 becomes 0, and gselect 3 reads 4 while 100 is held at 16. A gselect of nil or a string
    // gives 2, and pipeline_select 2 or 6 gives 0. The parent 'Hips', a text this node was built
    // with, is refused and reads empty. A number given as name turns into text.
    const node_write cases[] = {
        {"gselect", "3", "4.0"},
        {"gselect", "9", "16.0"},
        {"gselect", "100", "16.0"},
        {"gselect", "nil", "2.0"},
        {"gselect", "'x'", "2.0"},
        {"time_step", "0.0000001", "1e-06"},
        {"time_step", "-5", "0.0"},
        {"time_step", "5", "1.0"},
        {"gain", "1.5", "1.0"},
        {"gain", "-0.5", "0.0"},
        {"pipeline_select", "2", "0.0"},
        {"pipeline_select", "3", "3.0"},
        {"pipeline_select", "-1", "-1.0"},
        {"pipeline_select", "6", "0.0"},
        {"parent", "'Hips'", ""},
        {"name", "12", "12"},
        {"name", "nil", ""},
        {"source", "'bus://unit'", "bus://unit"},
    };
    // A case overwrites whatever the one before it left, so the cases for one property do not
    // depend on each other.
    for (const node_write& c : cases) {
        // Written through one handle, read through a second one on the same node.
        EXPECT_EQ(ok(std::string("local a, b = make_node(), make_node_list().items[1] a.") +
                     c.property + " = " + c.assigned + " return b." + c.property),
                  std::string(c.read_back) + "\n")
            << c.property << " = " << c.assigned;
    }
    // Reads the node from C++, which shows that the last write reached the node itself and not
    // just something the Lua handles share.
    EXPECT_EQ(shared_node().get().source, "bus://unit");
    EXPECT_EQ(ok("local n = make_node() return n.key, #n.calibrate, n.geomagnetic[1]"),
              "5\n18\n0.0\n");
    expect_error("make_node().key = 1", texts::readonly_property);
    // The refused write above must not have replaced the full key with the shortened 5 that Lua
    // sees.
    EXPECT_EQ(shared_node().get().key, (std::uint64_t{1} << 32) + 5);
}

TEST_F(lua_values, copy_usertype_copies_by_type) {
    // Copying nil makes a fresh node of its own: its id is empty, which is the blank line in the
    // expected text, and its new name does not show on the shared node.
    EXPECT_EQ(ok("local n = copy_usertype(nil) n.name = 'private' "
                 "return n.name, n.id, make_node().name ~= 'private'"),
              "private\n\ntrue\n");
    // The two values are different objects with the same content, so they compare unequal while
    // their printed texts match.
    EXPECT_EQ(ok("local a = make_location() local b = copy_usertype(a) "
                 "return a ~= b, tostring(a) == tostring(b)"),
              "true\ntrue\n");
    EXPECT_EQ(ok("local a = make_take() local b = copy_usertype(a) "
                 "return #b.items, tostring(a) == tostring(b)"),
              "2\ntrue\n");
    // A copied handle is a second handle on the same node.
    EXPECT_EQ(ok("local a = make_node() local b = copy_usertype(a) b.name = 'shared' "
                 "return a.name"),
              "shared\n");
    // Neither a number nor a whole list has an overload, even though the list's elements can be
    // copied one by one.
    expect_error("copy_usertype(1)", texts::no_matching_function);
    expect_error("copy_usertype(make_location_list())", texts::no_matching_function);
}

TEST_F(lua_values, lists_are_sequences_with_a_live_items_view) {
    // Iterating gives the elements as values, and their keys add up to 4 + 5 = 9. Indices count
    // from 1, as in Lua tables.
    EXPECT_EQ(ok("local l = make_location_list() local n = 0 "
                 "for i, v in pairs(l) do n = n + v.key end "
                 "return #l.items, l.items[2].key, n"),
              "2\n5\n9\n");
    // The view changes the list; the copy from list() does not.
    EXPECT_EQ(ok("local l = make_location_list() local copy = l:list() copy:clear() "
                 "l.items:erase(1) return #l.items, #copy, l.items[1].key"),
              "1\n0\n5\n");
    // The view keeps its list alive after the list itself is gone.
    EXPECT_EQ(ok("items = make_location_list().items"), "");
    // The global set by the previous chunk holds only the view. Two full collections are run
    // because Lua finalizes an object in one cycle and frees its memory in a later one.
    EXPECT_EQ(ok("collectgarbage() collectgarbage() return #items, items[1].key"), "2\n4\n");
    // Typed assignment: a wrong element is refused and the list stays as it was.
    const auto [status, text] =
        run("l = make_location_list() l.items = {make_location(), make_ractor()}");
    // The first element is a valid location and the second is not, so the error arises partway
    // through the table. The list is a global because the chunks below go on using it.
    EXPECT_EQ(status, 1) << text;
    EXPECT_EQ(ok("return #l.items"), "2\n");
    // Assigning an empty table clears the list, and the empty list still prints a blank line
    // between its brackets.
    EXPECT_EQ(ok("l.items = {} return tostring(l)"),
              "{\n  \"type\": \"location_list\",\n  \"items\": [\n\n  ]\n}\n");
    EXPECT_EQ(ok("l.items = {make_location()} return #l.items"), "1\n");
    // A view or a copy of another list of the same element type serves as well; a list of
    // another element type does not.
    EXPECT_EQ(ok("l.items = make_location_list().items return #l.items, l.items[2].key"), "2\n5\n");
    // The erase leaves only key 5 in the other list. As l began with key 4 before this assignment,
    // reading 5 first shows that its content was replaced.
    EXPECT_EQ(ok("local other = make_location_list() other.items:erase(1) "
                 "l.items = other:list() return #l.items, l.items[1].key"),
              "1\n5\n");
    const auto [other_status, other_text] = run("l.items = make_node_list().items");
    EXPECT_EQ(other_status, 1) << other_text;
    EXPECT_EQ(ok("return #l.items"), "1\n");
}

} // namespace
