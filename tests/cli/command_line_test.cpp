/*
 * Checks the command line in two ways: by running the built program as a child, and by calling the
 * option parser in the test's own process. The child runs compare exact text on each output stream
 * and the exit code: 0 for success, 1 for text that could not be written, 2 for a wrong command
 * line, 255 for a client that fails. The in-process test reads the fields parse_command_line
 * returns, which a child's output would not show. The tests share only constants and the run_cli
 * helper, so their order does not matter.
 */
#include "cli/cli_process.hpp"
#include "program_options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cli_test::cli_path;
using cli_test::cli_process;
using cli_test::pipe_without_reader;
using cli_test::redirected;
using cli_test::redirection_of;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared byte for byte with the program's output, column spacing included. The default console
// address in it recurs in the parse cases below, so a new default has to be changed in both.
const std::string kHelp = "Allowed options:\n"
                          "  -h [ --help ]             show help message\n"
                          "  --version                 show version information\n"
                          "  -v [ --verbose ]          show more progress information\n"
                          "  -a [ --application ]      run VeltraService application\n"
                          "  -c [ --console ] [=arg(=127.0.0.1:32075)]\n"
                          "                            run interactive Lua console\n"
                          "  -f [ --file ] arg         open a configuration file\n"
                          "  -w [ --working ] arg      working folder\n"
                          "  -d [ --data ] arg         user data folder\n";

struct run_result {
    // Empty when the child ran out of time and was killed.
    std::optional<int> code;
    std::string out;
    std::string err;
};

run_result run_cli(std::vector<std::string> args) {
    args.insert(args.begin(), cli_path());
    cli_process child(args, {{"VELTRA_ENABLE_REMOTE_BUS", "0"}});
    run_result r;
    // The wait comes first because the output is complete only once the child has ended; the texts
    // are then copied, as the child object goes on return.
    r.code = child.wait(std::chrono::seconds(60));
    r.out = child.out();
    r.err = child.err();
    return r;
}

TEST(command_line, prints_help_version_and_what_is_wrong_with_the_exit_code) {
    struct line_case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int code;
    };
    // Together the cases fix the order of precedence. Help wins over version, but an unknown
    // parameter after "-h" suppresses the help. Parsing goes on past a missing value, so "-f -w
    // --version" reports the working folder, the later of the two; it stops at an unknown
    // parameter, so "-x -f" reports only "-x". A word that is itself an option is not taken as a
    // value, and short options cannot be joined.
    const line_case cases[] = {
        {{}, kHelp, "", 0},
        {{"-h"}, kHelp, "", 0},
        {{"--help", "-v"}, kHelp, "", 0},
        {{"--version"}, "Veltra CLI 4.2.0\n", "", 0},
        {{"--version", "-h"}, kHelp, "", 0},
        {{"-v"}, "", "", 0},
        {{"--verbose", "-w", "/nowhere", "-d", "/nowhere"}, "", "", 0},
        {{"-f"}, "", "missing required file\n", 2},
        {{"--file", "-v"}, "", "missing required file\n", 2},
        {{"-w"}, "", "missing required working folder\n", 2},
        {{"-d", "-a"}, "", "missing required data folder\n", 2},
        {{"-f", "-w", "--version"}, "", "missing required working folder\n", 2},
        // An empty argument is no value: it is read as an option, and ends the parsing.
        {{"-d", ""}, "", "unknown parameter \"\"\n", 2},
        {{"-a", "--console=127.0.0.1:32075"},
         "",
         "unknown parameter \"--console=127.0.0.1:32075\"\n",
         2},
        {{"-x", "-f"}, "", "unknown parameter \"-x\"\n", 2},
        {{""}, "", "unknown parameter \"\"\n", 2},
        {{"-av"}, "", "unknown parameter \"-av\"\n", 2},
        {{"-h", "extra"}, "", "unknown parameter \"extra\"\n", 2},
        {{"--Help"}, "", "unknown parameter \"--Help\"\n", 2},
    };
    for (const auto& c : cases) {
        const auto r = run_cli(c.args);
        const std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        // An empty code equals no expected number, so a child that hangs fails here too.
        EXPECT_EQ(r.code, c.code) << shown;
    }
}

// Help or version text that never reached its reader is no success, whatever kept it out.
TEST(command_line, text_that_cannot_be_written_fails_with_its_cause) {
    for (const auto& c : cli_test::kUnwritableOutputs) {
        for (const char* option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(c.redirection) + " " + option);
            // Declared before the child so that it outlives it: the redirection names this
            // descriptor by number, and the shell has to inherit it open.
            const pipe_without_reader closed_pipe;
            cli_process child(redirected(redirection_of(c, closed_pipe), {option}));
            EXPECT_EQ(child.wait(std::chrono::seconds(60)), 1);
            EXPECT_EQ(child.err(),
                      std::string("failed to write to standard output: ") + c.cause + "\n");
        }
    }
}

TEST(command_line, a_client_that_fails_exits_with_255) {
    // Nothing listens on port 1 of the loopback address.
    const auto r = run_cli({"-c", "127.0.0.1:1"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "failed to connect to console service, 127.0.0.1:1\n");
    EXPECT_EQ(r.out, "");
}

TEST(command_line, options_take_values_as_they_should) {
    struct parse_case {
        std::vector<const char*> args;
        std::optional<std::string> console;
        std::optional<std::string> file;
        bool verbose;
        bool application;
        const char* working;
        const char* data;
    };
    // A repeated option keeps its last value: "-f a -f b" gives "b". A console option at the end
    // or followed by another option falls back to the default address. Absent console and file
    // stay empty optionals, while absent folders are empty strings.
    const parse_case cases[] = {
        {{"-c"}, "127.0.0.1:32075", std::nullopt, false, false, "", ""},
        {{"-c", "-v"}, "127.0.0.1:32075", std::nullopt, true, false, "", ""},
        {{"--console", "10.0.0.2:4000"}, "10.0.0.2:4000", std::nullopt, false, false, "", ""},
        {{"-f", "a", "-f", "b"}, std::nullopt, "b", false, false, "", ""},
        {{"-a", "-w", "work", "-d", "data", "-w", "later"},
         std::nullopt,
         std::nullopt,
         false,
         true,
         "later",
         "data"},
        {{"--application", "--working", "w", "--data", "d", "--file", "x", "--console"},
         "127.0.0.1:32075",
         "x",
         false,
         true,
         "w",
         "d"},
    };
    for (const auto& c : cases) {
        // The first element stands for the program's name, so {"-c", "-v"} is passed with a count
        // of 3. No null pointer closes the array, unlike main's, so the count alone marks its end.
        std::vector<const char*> argv{"veltra-cli"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ostringstream out;
        std::ostringstream err;
        const auto options =
            veltra_cli::parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
        const std::string shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(options.result, 0) << shown;
        EXPECT_EQ(options.console, c.console) << shown;
        EXPECT_EQ(options.file, c.file) << shown;
        EXPECT_EQ(options.verbose, c.verbose) << shown;
        EXPECT_EQ(options.application, c.application) << shown;
        EXPECT_EQ(options.working_folder, c.working) << shown;
        EXPECT_EQ(options.data_folder, c.data) << shown;
        EXPECT_EQ(out.str() + err.str(), "") << shown;
    }
}

} // namespace
