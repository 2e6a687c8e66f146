/*
 * Checks three conventions of the manager with tables of cases: the wording of the log line for a
 * refused command, the choice of the data folder and the lenient reading of times. The folder
 * search gets its environment through a reader function and the time check gets its "now" as an
 * argument, so neither depends on the machine's variables or clock. The folder tests do use the
 * real file system, below a temporary root that they create and remove.
 */
#include "configuration/configuration_log_capture.hpp"
#include "manager/data_folder.hpp"
#include "manager/date_time_text.hpp"
#include "manager/manager_lua_private.hpp"

#include <date/date.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace {

using namespace QTX::veltra;
using config_test::log_capture;

// The call and the condition are built with the command helpers, while the line is written out in
// full, so a change in the helpers' formatting shows up as a difference.
struct refusal_case {
    std::string call;
    std::string condition;
    const char* line;
};

TEST(refusal_line, names_the_call_and_the_condition) {
    using command::call_text;
    using command::holds;
    // Strings are put in quotes without escaping, so a"b keeps its bare quote. Flags print as 1 or
    // 0, a whole number such as -1.0 prints as -1, and the object marker prints as obj without
    // quotes. holds() adds == true, or == false when its second argument is false.
    const refusal_case cases[] = {
        {call_text("log", {std::string("dir/")}), holds(call_text("is_filename", {"dir/"})),
         R"(log("dir/"), failed precondition "is_filename("dir/") == true")"},
        {call_text("set_data_path", {""}), "is_taking() == false",
         R"(set_data_path(""), failed precondition "is_taking() == false")"},
        {call_text("trigger_state_change", {17, "x y"}), "code < 17",
         R"(trigger_state_change(17, "x y"), failed precondition "code < 17")"},
        {call_text("insert", {"a\"b", true, "n", "p"}),
         holds(call_text("is_configured", {"a\"b"}), false),
         R"(insert("a"b", 1, "n", "p"), failed precondition "is_configured("a"b") == false")"},
        {call_text("insert_node", {command::object, false}), "obj != nil",
         R"(insert_node(obj, 0), failed precondition "obj != nil")"},
        {call_text("location", {91.5, -1.0, 0.0, "", ""}), "latitude < 90",
         R"(location(91.5, -1, 0, "", ""), failed precondition "latitude < 90")"},
        {call_text("stop_take", {}), "is_taking() == true",
         R"(stop_take(), failed precondition "is_taking() == true")"},
    };
    // The capture has to exist before the first refusal, or that line would be missing from the
    // list.
    log_capture capture;
    for (const refusal_case& c : cases) {
        command::refuse(c.call, c.condition);
    }
    std::vector<log_capture::line> expected;
    for (const refusal_case& c : cases) {
        expected.push_back({config_test::kWarn, c.line});
    }
    EXPECT_EQ(capture.take(), expected);
}

// A fake environment for the data folder search.
struct environment_case {
    // Also used as the suffix of the test's name, so it has to be unique and made of letters,
    // digits and underscores.
    const char* name;
    std::map<std::string, std::string> variables;
    std::vector<std::string> folders; // made below the test root before the search
    std::string expected;             // "<root>" stands for the test root
};

class data_folder_test : public ::testing::TestWithParam<environment_case> {
protected:
    void SetUp() override {
        // The process id keeps runs at the same time apart. The name of a parameterized test
        // contains a slash, so the root is a folder inside another, and create_directories makes
        // both.
        root = std::filesystem::temp_directory_path() /
               ("veltra-data-folder-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Replaces the first marker and returns a text without one unchanged: <root>/vh becomes the
    // path of the root followed by /vh.
    std::string expand(const std::string& text) const {
        const std::string marker = "<root>";
        const auto at = text.find(marker);
        return at == std::string::npos
                   ? text
                   : text.substr(0, at) + root.string() + text.substr(at + marker.size());
    }

    std::filesystem::path root;
};

TEST_P(data_folder_test, picks_the_first_candidate) {
    const environment_case& c = GetParam();
    for (const auto& folder : c.folders) {
        std::filesystem::create_directories(root / folder);
    }
    std::map<std::string, std::string> variables;
    for (const auto& [name, value] : c.variables) {
        variables[name] = expand(value);
    }
    // Tells a missing variable from an empty one: the first returns false, the second returns true
    // with an empty value. The data_empty case rests on this, where an empty VELTRA_DATA gives
    // "data" although the home folder has a Veltra folder.
    const environment_reader read = [&](const std::string& name, std::string& value) {
        const auto it = variables.find(name);
        if (it == variables.end()) {
            return false;
        }
        value = it->second;
        return true;
    };
    EXPECT_EQ(settle_data_folder("", read), expand(c.expected));
    // A folder given by the caller wins over the environment and is returned as it stands, whether
    // or not it exists.
    EXPECT_EQ(settle_data_folder("given", read), "given");
}

// VELTRA_DATA is taken without looking whether the folder exists. The other candidates count only
// if their Veltra entry is there: the one under VELTRA_HOME goes before the one directly in HOME,
// and Documents/Veltra also goes before that one. With no match the answer is the relative "data".
INSTANTIATE_TEST_SUITE_P(
    candidates, data_folder_test,
    ::testing::Values(
        environment_case{"data_unchecked",
                         {{"VELTRA_DATA", "/no/such"}, {"HOME", "<root>"}},
                         {"Veltra"},
                         "/no/such"},
        environment_case{
            "data_empty", {{"VELTRA_DATA", ""}, {"HOME", "<root>"}}, {"Veltra"}, "data"},
        environment_case{"home_variable",
                         {{"VELTRA_HOME", "<root>/vh"}, {"HOME", "<root>"}},
                         {"vh/Veltra", "Veltra"},
                         "<root>/vh/Veltra"},
        environment_case{"documents_first",
                         {{"HOME", "<root>"}},
                         {"Documents/Veltra", "Veltra"},
                         "<root>/Documents/Veltra"},
        environment_case{"home_itself", {{"HOME", "<root>"}}, {"Veltra"}, "<root>/Veltra"},
        environment_case{
            "nothing_found", {{"VELTRA_HOME", "<root>/vh"}, {"HOME", "<root>"}}, {}, "data"},
        environment_case{"no_variables", {}, {}, "data"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(data_folder, a_plain_file_named_like_the_folder_counts) {
    const auto root =
        std::filesystem::temp_directory_path() / ("veltra-data-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    { std::ofstream(root / "Veltra") << "x"; }
    // The value is filled in for every name but reported as found for HOME alone, so the search
    // has to go by the returned flag and not by the text.
    const environment_reader read = [&](const std::string& name, std::string& value) {
        value = root.string();
        return name == "HOME";
    };
    EXPECT_EQ(settle_data_folder("", read), (root / "Veltra").string());
    std::filesystem::remove_all(root);
}

// Texts of a time relative to a fixed "now".
struct date_time_case {
    std::string text;
    bool near;
};

TEST(date_time, lenient_forms_near_now) {
    using namespace std::chrono;
    // 2024-05-06 12:30:15 UTC, the moment that all the texts below are measured against.
    const QTX::format::time_point now =
        date::sys_days(date::year(2024) / 5 / 6) + hours(12) + minutes(30) + seconds(15);
    // Near covers a difference of 59 seconds but not one of 61: 12:31:14 passes, while 12:31:16
    // and 12:29:14 do not. Separators, leading zeros, fractions and the final Z may vary, but a
    // date with slashes in day-first order is not read as near.
    const date_time_case cases[] = {
        {"2024-05-06T12:30:15Z", true},
        {"2024-05-06T12:30:15.250000000Z", true},
        {"2024-05-06 12:30:15", true},
        {"20240506T123015Z", true},
        {"2024-5-6T12:30:15.5", true},
        {"2024-5-6 12:30:15 Z", true},
        {"2024-05-06T12:31:14", true},
        {"2024-05-06T12:31:16", false},
        {"2024-05-06T12:29:14", false},
        {"2024-04-36T12:30:15", true}, // day 36 of April carries into May 6
        {"2023-17-06T12:30:15", true}, // month 17 of 2023 carries into May 2024
        {"06/05/2024 12:30:15", false},
        {"1970-01-01T00:00:00", false},
        {"", false},
    };
    for (const date_time_case& c : cases) {
        EXPECT_EQ(is_near_now(c.text, now), c.near) << c.text;
    }
    // The epoch is a value the clock can hold, yet it is read as no time at all.
    EXPECT_FALSE(read_date_time("1970-01-01 00:00:00").has_value());
}

// The clock counts nanoseconds in 64 signed bits, which reach about 9223372036.85 seconds either
// side of 1970. A time outside that range has to be rejected before the conversion, since a
// wrapped count could look like a valid time.
TEST(date_time, dates_the_clock_cannot_hold_are_no_time) {
    using namespace std::chrono;
    const QTX::format::time_point now =
        date::sys_days(date::year(2024) / 5 / 6) + hours(12) + minutes(30) + seconds(15);
    const char* beyond[] = {
        "9999-12-31 23:59:59",
        "9999-12-31T23:59:59Z",
        "+9999-99-99 99:99:99",
        "-9999-01-01 00:00:00",
        "-9999--99--99 -99:-99:-99",
        // 2^64 nanoseconds after now: its count wraps to within a second of now.
        "2608-11-25 12:04:49",
        "2262-04-11 23:47:17",
        "1677-09-21 00:12:43",
    };
    // Both functions are checked, because a wrapped count might pass as a time in the first and as
    // near in the second.
    for (const char* text : beyond) {
        EXPECT_FALSE(read_date_time(text).has_value()) << text;
        EXPECT_FALSE(is_near_now(text, now)) << text;
    }
    // The last and the first whole second the clock holds.
    EXPECT_EQ(read_date_time("2262-04-11 23:47:16"), QTX::format::time_point(seconds(9223372036)));
    // One second earlier, at 00:12:43, the count would be -9223372037 seconds, which is below the
    // smallest value; that text is among the rejected ones above.
    EXPECT_EQ(read_date_time("1677-09-21 00:12:44"), QTX::format::time_point(seconds(-9223372036)));
}

} // namespace
