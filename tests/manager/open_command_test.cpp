/*
 * Opens small documents through command_open and checks that their content, not their file name,
 * picks the load command. The reference is the load command itself: the same file goes through
 * both, and results and log lines are compared. Since capture->take() hands over the lines logged
 * so far and empties the log, the tests call it just before a command to see that command's lines
 * alone.
 */
#include "configuration/tree_depth.hpp"
#include "manager_fixture.hpp"

#include <algorithm>
#include <gmock/gmock.h>

namespace {

using manager_test::manager_fixture;
using QTX::veltra::manager;
using line = config_test::log_capture::line;
using config_test::kWarn;

using load_command = bool (manager::*)(const std::string&);

TEST_F(manager_fixture, open_hands_each_document_to_the_load_command_of_its_type) {
    struct dispatch_case {
        const char* name;
        std::string text;
        load_command load;
    };
    // A configuration as deep as a tree may be, as nested items.
    std::string deep = R"({"type": "node", "items": [)";
    // The root object is already one level, so this loop starts at 1 while the closing loop starts
    // at 0. With a limit of 3, the text opens the root, N1 and N2, then closes three times.
    for (std::size_t i = 1; i < QTX::veltra::max_tree_depth; ++i) {
        deep += R"({"type": "node", "id": "N)" + std::to_string(i) + R"(", "items": [)";
    }
    for (std::size_t i = 0; i < QTX::veltra::max_tree_depth; ++i) {
        deep += "]}";
    }
    const dispatch_case cases[] = {
        {"a.json", R"({"type": "take", "uuid": "x"})", &manager::command_load_take},
        {"b.json", R"({"type": "node", "items": []})", &manager::command_load_configuration},
        {"c.json", R"({"type": "configuration_node_list"})", &manager::command_load_configuration},
        {"d.xml", "<?xml version=\"1.0\"?>\n<!-- list --><location_list/>",
         &manager::command_load_location},
        {"e.json", R"({"type": "geocode"})", &manager::command_load_location},
        {"f.xml", "<?xml version=\"1.0\"?><ractor name=\"a\"/>", &manager::command_load_ractor},
        {"g.json", R"({"type": "ractor_list", "items": []})", &manager::command_load_ractor},
        {"h.lua", "manager:print('ran h')", &manager::command_load_script},
        {"i.json", deep, &manager::command_load_configuration},
    };
    for (const auto& c : cases) {
        write(c.name, c.text);
        capture->take();
        const bool opened = core->command_open(c.name);
        const auto open_lines = capture->take();
        // The member pointer needs a raw pointer on its left, because unique_ptr has no ->*
        // operator.
        const bool loaded = (core.get()->*c.load)(c.name);
        const auto load_lines = capture->take();
        // Open decides which command runs; what it does and says is that command's own.
        EXPECT_EQ(opened, loaded) << c.name;
        // The three-iterator std::equal below reads as many open lines as there are load lines, so
        // a shorter open log would be read past its end.
        ASSERT_GE(open_lines.size(), load_lines.size()) << c.name;
        // Comparing from the back requires the load command's lines to be the tail of open's log;
        // open may log lines of its own before them.
        EXPECT_TRUE(std::equal(load_lines.rbegin(), load_lines.rend(), open_lines.rbegin()))
            << c.name << ": " << ::testing::PrintToString(open_lines);
    }
    EXPECT_THAT(capture->take(), ::testing::IsEmpty());
    capture->take();
    EXPECT_TRUE(core->command_open("h.lua"));
    EXPECT_THAT(capture->take(), ::testing::Contains(line{config_test::kInfo, "ran h"}));
}

TEST_F(manager_fixture, open_reports_documents_it_cannot_place) {
    struct unsupported_case {
        const char* name;
        const char* text;
        const char* kind;
    };
    // The kind goes into the message with its trailing space: u1.json gives "unsupported JSON file
    // format", while an empty kind gives "unsupported file format".
    const unsupported_case cases[] = {
        {"u1.json", R"({"type": "camera"})", "JSON "},
        {"u2.xml", "<?xml version=\"1.0\"?><camera/>", "XML "},
        {"u3.json", R"({"name": "no type"})", ""},
        {"u4.json", R"({"type": ""})", ""},
        // Only a text that begins with the brace is taken as JSON; this one is no Lua either.
        {"u5.json", R"( {"type": "take"})", ""},
        {"u6.txt", "", ""},
        {"u7.txt", "this is ( not lua", ""},
    };
    for (const auto& c : cases) {
        write(c.name, c.text);
        capture->take();
        EXPECT_FALSE(core->command_open(c.name)) << c.name;
        const auto lines = capture->take();
        ASSERT_FALSE(lines.empty()) << c.name;
        // Comparing the last line leaves room for whatever was logged while the text was being
        // tried.
        EXPECT_EQ(lines.back(), (line{kWarn, std::string("unsupported ") + c.kind +
                                                 "file format, \"" + c.name + "\""}));
    }
}

TEST_F(manager_fixture, open_fails_quietly_on_a_broken_document_and_refuses_a_missing_file) {
    for (const char* text : {"{\"type\": \"take\"", "<?xml version=\"1.0\"?><take>",
                             "<?xml version=\"1.0\"?><!-- nothing -->"}) {
        write("broken.json", text);
        capture->take();
        EXPECT_FALSE(core->command_open("broken.json")) << text;
        // A text recognized as JSON or XML but malformed must fail without being called
        // unsupported and without a precondition line from a load command.
        for (const line& l : capture->take()) {
            EXPECT_THAT(l.text, ::testing::Not(::testing::HasSubstr("unsupported"))) << text;
            EXPECT_THAT(l.text, ::testing::Not(::testing::StartsWith("load_"))) << text;
        }
    }
    capture->take();
    EXPECT_FALSE(core->command_open("missing.json"));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kWarn, "open(\"missing.json\"), failed precondition "
                                         "\"file_exists(\"missing.json\") == true\""}}));
}

TEST_F(manager_fixture, open_is_a_method_of_the_manager_in_lua) {
    write("s.lua", "manager:print('from lua')");
    // The reply holds the two return values and not "from lua", so output of an opened script
    // stays out of the caller's reply. A missing file answers false instead of raising an error.
    const reply r = run("return manager:open('s.lua'), manager:open('nothing.lua')");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "true\nfalse\n");
}

} // namespace
