/*
 * Checks the exact text that the stream operators of the Lua value types write. Sample values are
 * printed by print() and paired with the expected text in a golden, and one parameterized test
 * compares each pair. The separate tests at the end cover what whole-document comparison handles
 * poorly: escaping, the rounding of reals, and a configuration node, of which selected fragments
 * are checked. Field order and spacing count as part of the format.
 */
#include "lua/values/lua_configuration_node.hpp"
#include "lua/values/lua_export_type.hpp"
#include "lua/values/lua_location.hpp"
#include "lua/values/lua_network.hpp"
#include "lua/values/lua_system.hpp"
#include "lua/values/lua_usertype_list.hpp"
#include "lua/values/lua_version.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>

// Named, so that its using-directive stays inside it: in a unity batch an anonymous namespace's
// would reach the files after it (whose unqualified calls then find the sources' namespace).
namespace printers_test {

using namespace QTX::veltra;

template <typename T> std::string print(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

struct golden {
    const char* name;
    std::string printed;
    std::string expected;
};

// gtest finds this by argument-dependent lookup and uses it to show a parameter; without it the
// struct would be dumped as raw bytes.
void PrintTo(const golden& g, std::ostream* out) {
    *out << g.name;
}

lua_location sample_location() {
    lua_location l;
    l.key = 3;
    l.name = "Lab";
    l.address = "1 Main St";
    l.latitude = 52.5;
    // A third has no finite decimal form, so it shows the rounding to six decimals: 0.333333.
    l.longitude = 1.0 / 3;
    l.elevation = 0;
    l.active = 1;
    return l;
}

// The active field is left alone here, and the expected text relies on its default printing as 0.
lua_ractor sample_ractor() {
    lua_ractor r;
    r.key = -2;
    r.name = "A";
    r.height = 178;
    r.arm = -97.5;
    r.leg = 89;
    return r;
}

// Printing happens while gtest builds the parameter list, so a printer that throws does so before
// the suite's tests run. Fields not assigned here are expected at their defaults, such as 0 for
// uptime's neighbour "remaining" and "" for "database_path".
std::vector<golden> documents() {
    lua_preference preference;
    preference.location = sample_location();
    preference.ractor = sample_ractor();
    preference.data_path = "/d";
    preference.log_path = "log.json";

    lua_system_info info;
    info.uptime = 7;
    info.disk_capacity = 100;
    info.disk_free = 40;
    info.serial_number = "S1";

    lua_wifi wifi;
    wifi.key = 0;
    wifi.hwid = "aa:bb";
    wifi.essid = "net";
    wifi.has_password = true;
    wifi.channel = 6;
    wifi.type = 2;
    wifi.active = 1;

    lua_export_type export_type;
    export_type.id = "csv";
    export_type.description = "Comma separated";
    export_type.option = "a=1";
    export_type.mode = 3;

    // In the raw literals a backslash is a real character, so the system_db row expects the tab
    // and the quote in escaped form. A list puts its items on lines of their own, indented by four
    // spaces; an empty one keeps a blank line between the brackets.
    return {
        {"version", print(lua_version()),
         R"({"type": "version", "product_name": "Veltra", "platform_name": "Linux", )"
         R"("version": "4.2.0", "is_kavrel": false, "is_bus": false})"},
        {"location", print(sample_location()),
         R"({"type": "location", "key": 3, "name": "Lab", "address": "1 Main St", )"
         R"("latitude": 52.5, "longitude": 0.333333, "elevation": 0, "active": 1})"},
        {"ractor", print(sample_ractor()),
         R"({"type": "ractor", "key": -2, "name": "A", "height": 178, "arm": -97.5, )"
         R"("leg": 89, "active": 0})"},
        {"preference", print(preference),
         R"({"type": "preference", "location": {"type": "location", "key": 3, "name": "Lab", )"
         R"("address": "1 Main St", "latitude": 52.5, "longitude": 0.333333, "elevation": 0, )"
         R"("active": 1}, "ractor": {"type": "ractor", "key": -2, "name": "A", "height": 178, )"
         R"("arm": -97.5, "leg": 89, "active": 0}, "data_path": "/d", "log_path": "log.json", )"
         R"("database_path": ""})"},
        {"system_db", print(lua_system_db{"n", "v\t", "d\"q"}),
         R"({"type": "system_db", "name": "n", "value": "v\t", "description": "d\"q"})"},
        {"system_info", print(info),
         R"({"type": "system_info", "uptime": 7, "remaining": 0, "connected": 0, "odometer": 0, )"
         R"("battery_level": 0, "battery_state": 0, "disk_capacity": 100, "disk_free": 40, )"
         R"("serial_number": "S1", "uuid": ""})"},
        {"wifi", print(wifi),
         R"({"type": "wifi", "key": 0, "hwid": "aa:bb", "essid": "net", "has_password": true, )"
         R"("signal": 0, "channel": 6, "type": 2, "active": 1})"},
        {"zeroconf", print(lua_zeroconf{"unit", "unit-a", "10.0.0.2", 32076}),
         R"({"type": "zeroconf", "name": "unit", "hostname": "unit-a", "address": "10.0.0.2", )"
         R"("port": 32076})"},
        {"service", print(lua_service{"console", 32075}),
         R"({"type": "service", "description": "console", "port": 32075})"},
        {"export_type", print(export_type),
         R"({"type": "export_type", "id": "csv", "description": "Comma separated", )"
         R"("option": "a=1", "mode": 3})"},
        {"empty list", print(lua_usertype_list<lua_ractor>{}),
         "{\n  \"type\": \"ractor_list\",\n  \"items\": [\n\n  ]\n}"},
        {"list", print(lua_usertype_list<lua_location>{{sample_location(), sample_location()}}),
         "{\n  \"type\": \"location_list\",\n  \"items\": [\n    " + print(sample_location()) +
             ",\n    " + print(sample_location()) + "\n  ]\n}"},
    };
}

class printer_test : public ::testing::TestWithParam<golden> {};

TEST_P(printer_test, writes_the_document) {
    EXPECT_EQ(GetParam().printed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(documents, printer_test, ::testing::ValuesIn(documents()),
                         [](const auto& param_info) {
                             // gtest accepts letters, digits and underscores in parameter names
                             // and requires them to be unique, so "empty list" becomes
                             // "empty_list". A new row needs a name that still differs after this
                             // replacement.
                             std::string name = param_info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(printer_values, texts_and_reals_as_the_writer_escapes_them) {
    lua_system_db row;
    row.name = std::string("q\"b\\t\tn\nx") + char(31) + char(127) + "\xc3\xa9";
    EXPECT_EQ(print(row), "{\"type\": \"system_db\", \"name\": \"q\\\"b\\\\t\\tn\\nx\\u001f\x7f"
                          "\xc3\xa9\", \"value\": \"\", \"description\": \"\"}");

    struct real_case {
        double value;
        const char* text;
    };
    // Reals are rounded to six decimals and lose their trailing zeros. Thus 4e-7 becomes 0, while
    // -4e-7 keeps its sign as -0, unlike negative zero itself, which prints as 0.
    for (const real_case c :
         {real_case{0.0, "0"}, real_case{-0.0, "0"}, real_case{4e-7, "0"}, real_case{-4e-7, "-0"},
          real_case{1e-6, "0.000001"}, real_case{1234567.8912345, "1234567.891235"},
          real_case{2.5, "2.5"}}) {
        lua_ractor r;
        r.height = c.value;
        // The comma ends the searched number; without it, an expected 0 would also match 0.000001.
        EXPECT_NE(print(r).find(std::string("\"height\": ") + c.text + ","), std::string::npos)
            << c.value << " in " << print(r);
    }
}

TEST(printer_values, configuration_node_on_one_line_through_its_getters) {
    configuration_node node("Hips", "Hips node", "file://take");
    // The key is 4294967301, one bit above the 32-bit range plus 5; the printed key is 5, its low
    // 32 bits.
    node.key = (std::uint64_t{1} << 32) + 5;
    node.set_rotate({0, 0, 90});
    // Two values are given where three are printed, and the expected result is [0, 0, 0] rather
    // than the two values padded with a zero.
    node.geomagnetic = {0.5, 0.25};
    lua_configuration_node handle{configuration_node_value(node)};
    const std::string text = print(handle);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // prefix test.
    EXPECT_EQ(text.rfind(R"({"type": "configuration_node", "key": 5, "id": "Hips", )"
                         R"("name": "Hips node", "source": "file://take", "gselect": 2,)",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(R"("geomagnetic": [0, 0, 0], "active": true, "bus": false)"),
              std::string::npos)
        << text;
    // The closing brace in the fragment pins the marker as the last field. Neither translate nor
    // marker was set, so their defaults are checked too.
    EXPECT_NE(text.find(R"("rotate": [0, 0, 90], "translate": [0, 0, 0], )"
                        R"("marker": [1, 0, 0, 0, 0, 0, 0]})"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '}');
}

} // namespace printers_test
