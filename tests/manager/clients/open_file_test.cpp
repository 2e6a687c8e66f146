/*
 * Checks the route from a file name to the Lua requests sent over a loopback socket: parsing of
 * replies, quoting of names, then run_open_file as a whole. The fixture builds a folder tree per
 * test and runs the call against a scripted service, which answers the data folder question first
 * and the open request second. Tests then compare the return value, the message text, the recorded
 * requests and the files on disk. The service thread fills the record of requests, so it has to be
 * joined before the record is read.
 */
#include "configuration/configuration_log_capture.hpp"
#include "lua/lua_state.hpp"
#include "manager/clients/stand_in_service.hpp"
#include "manager/sdk/open_file.hpp"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using manager_test::console_script;
using manager_test::reply;
using manager_test::stand_in_service;
using QTX::veltra::NodeParseBoolString;
using QTX::veltra::run_open_file;
using ::testing::HasSubstr;
namespace LuaConsole = Veltra::SDK::LuaConsole;

// Folds Lua's two results into one text, "1 message" or "0 message", the form NodeParseBoolString
// takes apart. Requests are compared byte for byte, so the runs of spaces count too.
const std::string kReplyTail =
    " if result then   return 1 .. ' ' .. message else   return 0 .. ' ' .. message end";
// The fixture also picks its reply by this text: a request that differs in one character gets the
// open reply instead of the data folder.
const std::string kAskDataPath = "result, message = node.get_data_path()" + kReplyTail;
const std::string kOpenPrefix = "node.close() node.erase() result, message = node.open(";

TEST(open_file, reads_the_number_and_message_of_a_reply) {
    struct parse_case {
        LuaConsole::ResultCode code;
        const char* text;
        bool result;
        const char* message;
    };
    // Only a number above zero gives true: "-1 negative" is false although its message is taken.
    // The number has to fit an int, so 2147483647 passes and 2147483648 is refused. White space
    // around the message goes, while the two spaces inside "seven  words" stay.
    const parse_case cases[] = {
        {LuaConsole::Success, "1 /home/u/Veltra\n", true, "/home/u/Veltra"},
        {LuaConsole::Success, "0 cannot open it\n", false, "cannot open it"},
        {LuaConsole::Success, "1", true, ""},
        {LuaConsole::Success, "  +7\tseven  words  \r\n", true, "seven  words"},
        {LuaConsole::Success, "-1 negative", false, "negative"},
        {LuaConsole::Success, "2147483647 max", true, "max"},
        {LuaConsole::Success, "-2147483648 min", false, "min"},
        {LuaConsole::Success, "2147483648 too big", false, "unchanged"},
        {LuaConsole::Success, "yes 1", false, "unchanged"},
        {LuaConsole::Success, "- 1", false, "unchanged"},
        {LuaConsole::Success, " \n", false, "unchanged"},
        {LuaConsole::Failure, "1 fine", false, "unchanged"},
        {LuaConsole::Continue, "1 fine", false, "unchanged"},
    };
    for (const auto& c : cases) {
        std::pair<LuaConsole::ResultCode, std::string> r(c.code, c.text);
        // This start value shows whether the parser wrote at all: a lone "1" replaces it with an
        // empty text, while an unreadable number or a code other than Success leaves it alone.
        std::string message = "unchanged";
        EXPECT_EQ(NodeParseBoolString(r, message), c.result) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
}

TEST(open_file, a_quoted_name_reads_back_unchanged_in_lua) {
    QTX::veltra::lua_state lua;
    // The explicit length keeps the zero byte, where a plain literal would end. The literal is
    // split so that the digits stay out of the C++ escapes before them. A digit after a control
    // byte is a hard case in Lua as well, whose decimal escapes take up to three digits: \0
    // followed by 1 would read as \01.
    const std::string names[] = {
        "plain.json",
        "with \"quotes\" and \\back\\slashes.json",
        "line\nbreak\rand\ttab.json",
        std::string("nul\0"
                    "1 and \x01"
                    "9 then \x7f.json",
                    21),
        "ünïcode ✓.json",
        "]] [[ ' end.lua",
    };
    for (const std::string& name : names) {
        // Lua returns the length and the hex form of each byte, so control bytes come back as
        // readable text. The parentheses around gsub drop its second result, the count of
        // replacements.
        const std::string r = lua.command_line(
            "local s = " + QTX::veltra::lua_quoted(name) +
                " return #s, (s:gsub('.', function(c) return string.format('%02x', c:byte()) "
                "end))",
            "test");
        std::string hex;
        // Through a signed char, a byte such as 0xc3 would print as ffffffc3 and be cut to "ff" by
        // the buffer.
        for (const unsigned char c : name) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        // A zero status byte comes first, then one line per result: plain.json gives "10" and
        // "706c61696e2e6a736f6e".
        EXPECT_EQ(r, std::string(1, '\0') + std::to_string(name.size()) + "\n" + hex + "\n")
            << name;
    }
}

class open_file_call : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep concurrent runs apart; the removal clears what an earlier
        // process with the same id may have left.
        root = fs::temp_directory_path() /
               ("veltra-open-file-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "Veltra" / "default");
        // canonical needs an existing path, so it follows the creation. It resolves links in the
        // temporary folder's own path, which would otherwise make the expected paths differ from
        // resolved ones.
        root = fs::canonical(root);
        data = root / "Veltra";
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path file(const std::string& name, const std::string& text) {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is written out
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The call against a service whose node table answers the data folder and then the open.
    struct outcome {
        int result = 0;
        std::string messages;
        std::vector<std::string> requests;
    };
    outcome open(const std::string& name, const std::string& data_reply,
                 const std::string& open_reply = reply(0, "1 opened\n"), bool verbose = true) {
        outcome o;
        stand_in_service service(console_script(
            [&](const std::string& request) -> std::optional<std::string> {
                return request == kAskDataPath ? data_reply : open_reply;
            },
            &o.requests));
        std::ostringstream messages;
        o.result = run_open_file(name.c_str(), verbose, service.port(), messages);
        // The service thread appends to o.requests and reads both replies by reference, so it must
        // have ended before the outcome is handed out.
        service.join();
        o.messages = messages.str();
        return o;
    }

    fs::path root;
    fs::path data;
};

TEST_F(open_file_call, refuses_without_a_name_a_service_or_a_file) {
    std::ostringstream messages;
    EXPECT_EQ(run_open_file(nullptr, true, 1, messages), -1);
    EXPECT_EQ(run_open_file("", true, 1, messages), -1);
    EXPECT_EQ(messages.str(), "missing required filename\nmissing required filename\n");

    const manager_test::refusing_port refusing;
    messages.str("");
    EXPECT_EQ(run_open_file("x.json", true, refusing.port(), messages), -1);
    EXPECT_EQ(messages.str(), "failed to open Lua console connection to Veltra Service\n");

    const fs::path missing = root / "missing.json";
    const auto o = open(missing.string(), reply(0, "1 " + data.string() + "\n"));
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.messages, "file not accessible \"" + missing.generic_string() + "\"\n");
    // The missing file is noticed before the data folder is asked for.
    EXPECT_TRUE(o.requests.empty());
}

TEST_F(open_file_call, opens_files_inside_the_data_folder_in_place_and_copies_the_rest) {
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(data, root / "elsewhere" / "link");
    struct place_case {
        std::string given;
        std::string data_folder;
        std::string opened;
        bool copied;
    };
    const std::string copy = (data / "default" / "monitor.tmp").generic_string();
    // Veltra2 begins with the same letters as the data folder but lies beside it, so comparing
    // path text by prefix would go wrong. The entries are built in order: later ones rely on files
    // and folders made by earlier ones, and "Veltra2/.." needs Veltra2 to exist.
    const place_case cases[] = {
        {file("Veltra/take/a.json", "inside").string(), data.string(),
         (data / "take/a.json").generic_string(), false},
        {file("Veltra2/b.json", "sibling").string(), data.string(), copy, true},
        {file("out/c.json", "outside").string(), data.string(), copy, true},
        {(root / "Veltra2/../Veltra/take/a.json").string(), data.string() + "/",
         (data / "take/a.json").generic_string(), false},
        {(root / "elsewhere/link/take/a.json").string(), data.string(),
         (data / "take/a.json").generic_string(), false},
        // The copy goes where the service's own folder text leads.
        {(root / "out/c.json").string(), (root / "elsewhere/link").string(),
         (root / "elsewhere/link/default/monitor.tmp").generic_string(), true},
    };
    for (const auto& c : cases) {
        // Without this, a copy left by the previous case could pass for one made by this call.
        fs::remove(data / "default" / "monitor.tmp");
        const auto o = open(c.given, reply(0, "1 " + c.data_folder + "\n"));
        EXPECT_EQ(o.result, 0) << c.given << ": " << o.messages;
        ASSERT_EQ(o.requests.size(), 2u) << c.given;
        EXPECT_EQ(o.requests[0], kAskDataPath);
        EXPECT_EQ(o.requests[1], kOpenPrefix + "\"" + c.opened + "\")" + kReplyTail) << c.given;
        if (c.copied) {
            // Read through the data folder even where the service named the link, since both lead
            // to the same file.
            std::ifstream in(copy);
            std::string copied;
            std::getline(in, copied);
            std::ifstream original(c.given);
            std::string expected;
            std::getline(original, expected);
            EXPECT_EQ(copied, expected) << c.given;
        } else {
            EXPECT_FALSE(fs::exists(copy)) << c.given;
        }
    }
}

TEST_F(open_file_call, a_name_with_quotes_and_backslashes_stays_one_argument) {
    const fs::path odd = file("Veltra/take/odd \"name\" \\ x.json", "{}");
    const auto o = open(odd.string(), reply(0, "1 " + data.string() + "\n"));
    EXPECT_EQ(o.result, 0);
    ASSERT_EQ(o.requests.size(), 2u);
    // The closing parenthesis right after the quoted name shows that nothing spilled out of the
    // string. On Linux a backslash is an ordinary character in a name, so generic_string keeps it.
    EXPECT_THAT(o.requests[1],
                HasSubstr(kOpenPrefix + QTX::veltra::lua_quoted(odd.generic_string()) + ")"));
}

TEST_F(open_file_call, says_what_the_service_answered_when_it_fails) {
    const fs::path inside = file("Veltra/a.json", "{}");
    const std::string folder_reply = reply(0, "1 " + data.string() + "\n");
    struct failure_case {
        std::string data_reply;
        std::string open_reply;
        bool verbose;
        // Tells how far the call got: 1 means it stopped at the data folder answer, 2 that the
        // open request went out too.
        std::size_t requests;
        const char* messages;
    };
    const failure_case cases[] = {
        {reply(0, "0 no data folder\n"), "", true, 1, "no data folder\n"},
        // No node table in the service: the chunk fails in Lua and the message stays empty.
        {reply(1, "console:1: attempt to index a nil value (global 'node')\n"), "", true, 1, "\n"},
        {folder_reply, reply(0, "0 unsupported file format\n"), true, 2,
         "unsupported file format\n"},
        {folder_reply, reply(1, "console:1: boom\n"), true, 2, "\n"},
        {folder_reply, reply(0, "0 unsupported file format\n"), false, 2, ""},
    };
    for (const auto& c : cases) {
        const auto o = open(inside.string(), c.data_reply, c.open_reply, c.verbose);
        EXPECT_EQ(o.result, -1) << c.data_reply;
        EXPECT_EQ(o.requests.size(), c.requests) << c.data_reply;
        EXPECT_EQ(o.messages, c.messages) << c.data_reply;
    }
}

TEST_F(open_file_call, a_failed_copy_is_logged_and_fails) {
    // The copy belongs in this folder. Without it the call fails after the first request, so no
    // open request follows.
    fs::remove_all(data / "default");
    const fs::path outside = file("out/c.json", "{}");
    config_test::log_capture capture;
    const auto o = open(outside.string(), reply(0, "1 " + data.string() + "\n"));
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.requests.size(), 1u);
    // This failure goes to the log and not to the message stream, even with verbose set.
    EXPECT_EQ(o.messages, "");
    const auto lines = capture.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, config_test::kError);
    EXPECT_THAT(lines[0].text, HasSubstr("unhandled exception, "));
}

} // namespace
