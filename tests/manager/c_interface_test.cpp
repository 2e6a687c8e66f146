/*
 * Starts a host program as a child process, one scenario a run, and checks the lines it prints;
 * one last test compares the symbols a shared library exports with a fixed list. The fixture gives
 * each test its own folder, host() builds the shell command from scenario, environment and
 * folders, output_of() runs it and lines_of() splits the text, so that tests match whole lines.
 * The exit status travels as a line of that same text, so a test that wants a good ending must
 * look for "exit 0" itself. Scripts and databases a test adds must be on disk before it calls
 * host().
 */
#include "net/common/held_port.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs a command and gives what it printed; the host ends by itself, and `timeout` bounds it.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // Without a pipe the text stays empty and has no "exit" line, so a check for "exit 0"
        // fails instead of passing unnoticed.
        return out;
    }
    std::array<char, 4096> block{};
    std::size_t n = 0;
    // The last block is usually short, so only the n bytes just read are appended; 0 means the end
    // of the output or a read error.
    while ((n = std::fread(block.data(), 1, block.size(), pipe)) > 0) {
        out.append(block.data(), n);
    }
    // Closing waits for the command, so it comes after the output is read to its end. An ending
    // that is no normal exit gives "exit -1"; when the time limit strikes, `timeout` exits with
    // 124, which shows as "exit 124".
    const int status = ::pclose(pipe);
    out += "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
    return out;
}

// Line ends are dropped and a final one adds no empty line: "run 0\nexit 0\n" gives "run 0" and
// "exit 0".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Process id and test name together make the folder's name, so tests running at the same time in
// several processes do not share files.
class c_host_test : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised case's name holds a '/', which must not make a folder of its own.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        root = std::filesystem::temp_directory_path() /
               ("veltra-c-host-" + std::to_string(::getpid()) + "-" + name);
        // A folder left by an earlier process with the same id could still hold files such as
        // "started", which would mislead a scenario.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "work");
        // The path must exist before it can be made canonical. Tests build expected log lines from
        // it, and a symbolic link in the temporary folder's path could make the two spellings
        // differ.
        root = std::filesystem::canonical(root);
        // Each stream is a temporary that closes at the end of its statement, so the scripts are
        // complete before a host starts.
        std::ofstream(root / "work" / "bootstrap.lua") << "manager:print('booted')";
        std::ofstream(root / "work" / "sleeps.lua") << "manager:sleep(120)";
        // The file "started" appears before the sleep begins, which lets something outside the
        // script see that it really ran.
        std::ofstream(root / "work" / "says_and_sleeps.lua")
            << "local f = io.open('started', 'w') f:close() manager:sleep(120)";
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // The scenario may name the start-up script after a space ("stop-blocking services.lua").
    std::vector<std::string> host(const std::string& scenario,
                                  const std::string& environment = "-u VELTRA_PRODUCT_NAME "
                                                                   "VELTRA_ENABLE_REMOTE_BUS=0") {
        // Only the first space counts: what precedes it is the scenario, and the rest is handed on
        // as the script.
        const auto space = scenario.find(' ');
        // The space is kept as the separator: "stop-blocking services.lua" gives " services.lua",
        // put right behind the data folder. Without a script the command ends at that folder.
        const std::string script = space == std::string::npos ? "" : scenario.substr(space);
        // The environment text goes to `env` as it stands, so "-u NAME" removes a variable and
        // "NAME=value" sets one, for the host alone. Error output is merged in, so messages
        // written there are seen as lines too.
        return lines_of(output_of("timeout 120 env " + environment + " " VELTRA_C_HOST " " +
                                  scenario.substr(0, space) + " " + (root / "work").string() + " " +
                                  (root / "data").string() + script + " 2>&1"));
    }

    std::filesystem::path root;
};

TEST_F(c_host_test, runs_the_start_up_script_from_the_working_folder) {
    // With browsing of the network on, as a host runs it.
    const auto out = host("script", "-u VELTRA_PRODUCT_NAME -u VELTRA_ENABLE_REMOTE_BUS");
    EXPECT_THAT(out, Contains("init 0"));
    EXPECT_THAT(out, Contains("log 2 0 set current working directory, \"" +
                              (root / "work").string() + "\""));
    EXPECT_THAT(out, Contains("log 2 0 set data path, \"" + (root / "data").string() + "\""));
    EXPECT_THAT(out, Contains("log 2 0 booted"));
    EXPECT_THAT(out, Contains("log 2 0 loaded bootstrap script file, \"bootstrap.lua\""));
    EXPECT_THAT(out, Contains("run 0"));
    EXPECT_THAT(out, Contains("exit 0"));
    // SetUp creates only "work", so this folder can only have come from the run.
    EXPECT_TRUE(std::filesystem::is_directory(root / "data" / "take"));
}

// A scenario of the host program, the lines its output holds and those it must not hold.
struct host_scenario {
    // This becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* scenario;
    // Whole lines, looked for in any order: a scenario does not prove which of two lines came
    // first.
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
};

// Deriving from the plain fixture gives every parameter the same fresh folders and the same host()
// call.
class c_host_scenario_test : public c_host_test,
                             public ::testing::WithParamInterface<host_scenario> {};

TEST_P(c_host_scenario_test, answers_as_the_header_says) {
    const auto out = host(GetParam().scenario);
    for (const auto& line : GetParam().holds) {
        EXPECT_THAT(out, Contains(line));
    }
    for (const auto& line : GetParam().lacks) {
        // Only "double-async" uses this list: a line "unexpected-run 0" would mean that a run was
        // accepted while another was going.
        EXPECT_THAT(out, Not(Contains(line)));
    }
}

// The parameter's name follows a slash, as in
// "answers_as_the_header_says/destroy_stops_a_running_core_first", which is why SetUp replaces
// that character before naming a folder.
INSTANTIATE_TEST_SUITE_P(
    scenarios, c_host_scenario_test,
    ::testing::Values(
        host_scenario{
            "a_missing_script_is_logged_and_the_run_still_succeeds",
            "missing",
            {"log 0 0 failed to load bootstrap script file, \"missing.lua\"", "run 0", "exit 0"},
            {}},
        host_scenario{"stop_from_another_thread_ends_a_blocking_run",
                      "stop-blocking",
                      {"stop 0", "run 0", "exit 0"},
                      {}},
        host_scenario{"stop_while_the_core_starts_is_not_lost",
                      "stop-starting",
                      {"run 0", "stop 0", "stop-again -1", "exit 0"},
                      {}},
        host_scenario{"a_second_run_while_one_runs_is_refused_from_any_thread",
                      "double-async",
                      {"busy 400", "stop 0", "exit 0"},
                      {"unexpected-run 0"}},
        host_scenario{"destroy_stops_a_running_core_first",
                      "destroy-running",
                      {"run 0", "destroyed 0", "exit 0"},
                      {}},
        // "next-run 0": the run let its data folder go before destroy returned.
        host_scenario{
            "destroy_waits_for_a_blocking_run_on_another_thread",
            "destroy-blocking says_and_sleeps.lua",
            {"script-runs 1", "destroyed-while-running 0", "run 0", "next-run 0", "exit 0"},
            {}}),
    [](const ::testing::TestParamInfo<host_scenario>& scenario) { return scenario.param.name; });

TEST_F(c_host_test, destroy_right_after_a_stop_waits_for_the_blocking_run) {
    const auto out = host("stop-destroy-blocking says_and_sleeps.lua");
    for (const std::string& line : out) {
        // Searching backwards from position 0 tests only the start of the line, so "never-ran" is
        // caught whatever follows it. The line itself is printed on failure.
        EXPECT_EQ(line.rfind("never-ran", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("stop-failed", 0), std::string::npos) << line;
    }
    EXPECT_THAT(out, Contains("exit 0"));
}

TEST_F(c_host_test, a_log_callback_stops_the_core_without_waiting_for_it) {
    // The host stops its core on the warning its second run causes, inside the log callback.
    const auto out = host("stop-from-log says_and_sleeps.lua");
    EXPECT_THAT(out, Contains("script-runs 1"));
    EXPECT_THAT(out, Contains("stop-in-log-callback 0"));
    EXPECT_THAT(out, Contains("second-run -1"));
    EXPECT_THAT(out, Contains("destroyed-after-log-stop 0"));
    EXPECT_THAT(out, Contains("next-run 0"));
    EXPECT_THAT(out, Contains("exit 0"));
}

TEST_F(c_host_test, a_discover_callback_stops_the_core_without_waiting_for_it) {
    // A unit is announced by the DNS-SD stand-in; the callback stops and destroys the handle
    // from the core's browse thread, which the end of the run joins.
    std::filesystem::create_directories(root / "data");
    // The copy needs its folder to exist, and the script opens the database by name, so both steps
    // come before the host starts.
    std::filesystem::copy_file(VELTRA_USER_DB_TEMPLATE, root / "data" / "user.db");
    // The asserts end the script with an error if the database or the service is not there, so a
    // failure shows at its cause and not as a missing callback. Port 0 leaves the choice of a free
    // port to the system.
    std::ofstream(root / "work" / "serves.lua")
        << "assert(manager:open_database('user.db')) assert(manager:service('console', 0))";
    const auto out =
        host("stop-from-discover serves.lua", "-u VELTRA_PRODUCT_NAME -u VELTRA_ENABLE_REMOTE_BUS "
                                              "LD_PRELOAD=" VELTRA_DNS_SD_PRELOAD);
    EXPECT_THAT(out, Contains("run 0"));
    EXPECT_THAT(out, Contains("stop-in-discover-callback 0"));
    EXPECT_THAT(out, Contains("callback-returned 1"));
    EXPECT_THAT(out, Contains("stop-after-callback 1"));
    EXPECT_THAT(out, Contains("destroyed-after-discover-stop 0"));
    EXPECT_THAT(out, Contains("next-run 0"));
    EXPECT_THAT(out, Contains("exit 0"));
}

TEST_F(c_host_test, a_start_that_created_none_of_its_services_fails) {
    // The port stays taken while this object lives, so it is declared outside the loop and serves
    // all cases.
    const net_test::held_port port;
    // A zero would turn the "held" ports in the scripts into free ones, and the cases meant to
    // fail would start.
    ASSERT_NE(port.number, 0);
    const std::string held = std::to_string(port.number);
    // A start that goes on is stopped once its script is done, so that no stop comes first.
    const std::string started = " local f = io.open('started', 'w') f:close()";
    // A start fails only if it asked for services, got none and did not quit by itself. That gives
    // "run -1" for the first two cases; one service out of two, none asked for, or a call of quit
    // gives "run 0".
    const struct {
        const char* name;
        std::string script;
        const char* scenario;
        const char* run;
        bool failure_logged;
    } cases[] = {
        {"every port held",
         "manager:service('console', " + held + ") manager:service('device_raw', " + held + ")",
         "run-blocking", "run -1", true},
        {"a service that is no service", "manager:service('no such service', 0)", "run-blocking",
         "run -1", true},
        {"one port held, one free",
         "manager:service('console', " + held + ") manager:service('device_raw', 0)" + started,
         "stop-after-start", "run 0", false},
        {"no service asked for", "manager:print('no services')", "run-blocking", "run 0", false},
        {"a start that quits itself", "manager:service('console', " + held + ") manager:quit()",
         "run-blocking", "run 0", false},
    };
    for (const auto& c : cases) {
        // Opening the file again empties it, so each case replaces the script of the one before.
        std::ofstream(root / "work" / "services.lua") << c.script;
        const auto out = host(std::string(c.scenario) + " services.lua");
        EXPECT_THAT(out, Contains(c.run)) << c.name;
        // Only the beginning of the message is compared, since the text after it is not fixed
        // here.
        const bool logged = std::any_of(out.begin(), out.end(), [](const std::string& line) {
            return line.rfind("log 0 0 failed to create any of the ", 0) == 0;
        });
        // Compared in both directions: a start that succeeds must not log the failure either.
        EXPECT_EQ(logged, c.failure_logged) << c.name;
        EXPECT_THAT(out, Contains("exit 0")) << c.name;
    }
}

TEST_F(c_host_test, calls_without_a_running_core) {
    const auto out = host("edges");
    EXPECT_THAT(out, Contains("stop-idle -1"));
    EXPECT_THAT(out, Contains("discover 0"));
    EXPECT_THAT(out, Contains("init-missing -1"));
    EXPECT_THAT(out, Contains("log 0 0 failed to set current working directory, \"\""));
    EXPECT_THAT(out, Contains("open-null -1"));
    EXPECT_THAT(out, Contains("console -1"));
    EXPECT_THAT(out, Contains("product-veltra 0"));
    EXPECT_THAT(out, Contains("exit 0"));

    // The default environment removes VELTRA_PRODUCT_NAME and led to "product-veltra 0"; here the
    // name is set before the host starts, and the answer must follow it.
    const auto preset = host("edges", "VELTRA_PRODUCT_NAME=Other VELTRA_ENABLE_REMOTE_BUS=0");
    EXPECT_THAT(preset, Contains("product-other 0"));
}

TEST_F(c_host_test, every_function_called_from_inside_a_callback_answers_truly) {
    // On the core's own thread, in the middle of its start-up script, and on its browse thread
    // once a unit is announced by the DNS-SD stand-in; another core runs there to its end on a
    // folder of its own.
    std::filesystem::create_directories(root / "data");
    std::filesystem::copy_file(VELTRA_USER_DB_TEMPLATE, root / "data" / "user.db");
    // Both cases expect the same answers and differ in the thread the callback comes from. The
    // second needs the remote bus variable removed and the DNS-SD library preloaded, or no unit
    // would be announced.
    const struct {
        const char* scenario;
        const char* environment;
    } cases[] = {
        {"reenter", "-u VELTRA_PRODUCT_NAME VELTRA_ENABLE_REMOTE_BUS=0"},
        {"reenter-discover", "-u VELTRA_PRODUCT_NAME -u VELTRA_ENABLE_REMOTE_BUS "
                             "LD_PRELOAD=" VELTRA_DNS_SD_PRELOAD},
    };
    for (const auto& c : cases) {
        const auto out = host(c.scenario, c.environment);
        for (const char* line :
             {"reenter-run-async -1", "reenter-run-blocking -1", "reenter-discover 0",
              "reenter-discover-none 0", "reenter-other-run 0", "reenter-other-ran 1",
              "reenter-init 0", "reenter-stop 0", "reenter-stop-again 0", "reenter-done 0", "run 0",
              "poked 1", "destroyed 0", "exit 0"}) {
            EXPECT_THAT(out, Contains(line)) << c.scenario;
        }
    }
}

TEST_F(c_host_test, careless_hosts_get_true_answers_and_a_handle_that_still_works) {
    const struct {
        const char* scenario;
        // Each line comes with the exact number of times it must appear; the number is long to
        // match the signed type std::count returns here.
        std::vector<std::pair<const char*, long>> lines;
    } cases[] = {
        // A log callback that takes its time on the core's threads, stopped and run again.
        {"slow-callback",
         {{"run 0", 1},
          {"script-runs 1", 1},
          {"stop 0", 1},
          {"slow-lines 1", 1},
          {"run-again 0", 1},
          {"script-runs-again 1", 1}}},
        // Runs stopped, runs ending by themselves, blocking runs: each one ran its script.
        {"rerun", {{"rerun-failures 0", 1}}},
        {"two-folders", {{"two-run 0", 6}, {"two-runs 1", 6}, {"two-stop 0", 6}}},
        // Eight threads stop one core at once; once all have returned, it has ended.
        {"stop-many",
         {{"many-run 0", 4}, {"many-runs 1", 4}, {"many-told 1", 4}, {"many-ended -1", 4}}},
        // Eight threads call everything at once; the handle then runs and stops as ever.
        {"hammer",
         {{"after-run 0", 1},
          {"after-runs 1", 1},
          {"after-stop 0", 1},
          {"after-stop-again -1", 1}}},
    };
    for (const auto& c : cases) {
        const auto out = host(c.scenario);
        for (const auto& [line, times] : c.lines) {
            // Counting is stricter than Contains: if one of the six "two-run 0" lines were missing
            // or came a seventh time, the test would fail.
            EXPECT_EQ(std::count(out.begin(), out.end(), line), times)
                << c.scenario << ": " << line;
        }
        EXPECT_THAT(out, Contains("destroyed 0")) << c.scenario;
        EXPECT_THAT(out, Contains("exit 0")) << c.scenario;
        EXPECT_THAT(out, Not(Contains("no-such-scenario 0"))) << c.scenario;
    }
}

TEST(shared_library, exports_the_nine_functions_under_one_version_node) {
    // The dynamic table is what other programs can link to, and --defined-only leaves out the
    // symbols the library merely imports.
    const auto out = lines_of(output_of("nm -D --defined-only " VELTRA_CORE_LIBRARY));
    std::set<std::string> symbols;
    for (const std::string& line : out) {
        const auto last = line.rfind(' ');
        // The status line added by output_of() has a space too, and "exit 0" would otherwise enter
        // the set as a symbol named "0".
        if (line.rfind("exit ", 0) == 0 || last == std::string::npos) {
            continue;
        }
        // `nm` prints address, kind and name, so the text behind the last space is the name with
        // its version.
        symbols.insert(line.substr(last + 1));
    }
    // Ten entries for nine functions, because the version node is listed as a symbol itself. The
    // "@@" marks the default version, the one a newly linked program binds to.
    const std::set<std::string> expected = {
        "VELTRACORE_4.0",
        "vcoreapi_create@@VELTRACORE_4.0",
        "vcoreapi_destroy@@VELTRACORE_4.0",
        "vcoreapi_init@@VELTRACORE_4.0",
        "vcoreapi_run@@VELTRACORE_4.0",
        "vcoreapi_stop@@VELTRACORE_4.0",
        "vcoreapi_set_log_callback@@VELTRACORE_4.0",
        "vcoreapi_set_discover_callback@@VELTRACORE_4.0",
        "vcoreapi_run_console@@VELTRACORE_4.0",
        "vcoreapi_run_open_file@@VELTRACORE_4.0",
    };
    // Equality also fails on an extra export, so an internal function that becomes visible is
    // noticed, as is an `nm` that printed nothing.
    EXPECT_EQ(symbols, expected);
}

} // namespace
