#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs a command and gives what it printed; the host ends by itself, and `timeout` bounds it.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> block{};
    std::size_t n = 0;
    while ((n = std::fread(block.data(), 1, block.size(), pipe)) > 0) {
        out.append(block.data(), n);
    }
    const int status = ::pclose(pipe);
    out += "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class c_host_test : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("veltra-c-host-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "work");
        root = std::filesystem::canonical(root);
        std::ofstream(root / "work" / "bootstrap.lua") << "manager:print('booted')";
        std::ofstream(root / "work" / "sleeps.lua") << "manager:sleep(120)";
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::vector<std::string> host(const std::string& scenario,
                                  const std::string& environment = "-u VELTRA_PRODUCT_NAME "
                                                                   "VELTRA_ENABLE_REMOTE_BUS=0") {
        return lines_of(output_of("timeout 120 env " + environment + " " VELTRA_C_HOST " " +
                                  scenario + " " + (root / "work").string() + " " +
                                  (root / "data").string() + " 2>&1"));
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
    EXPECT_TRUE(std::filesystem::is_directory(root / "data" / "take"));
}

TEST_F(c_host_test, a_missing_script_is_logged_and_the_run_still_succeeds) {
    const auto out = host("missing");
    EXPECT_THAT(out, Contains("log 0 0 failed to load bootstrap script file, \"missing.lua\""));
    EXPECT_THAT(out, Contains("run 0"));
    EXPECT_THAT(out, Contains("exit 0"));
}

TEST_F(c_host_test, stop_from_another_thread_ends_a_blocking_run) {
    const auto out = host("stop-blocking");
    EXPECT_THAT(out, Contains("stop 0"));
    EXPECT_THAT(out, Contains("run 0"));
    EXPECT_THAT(out, Contains("exit 0"));
}

TEST_F(c_host_test, stop_while_the_core_starts_is_not_lost) {
    const auto out = host("stop-starting");
    EXPECT_THAT(out, Contains("run 0"));
    EXPECT_THAT(out, Contains("stop 0"));
    EXPECT_THAT(out, Contains("stop-again -1"));
    EXPECT_THAT(out, Contains("exit 0"));
}

TEST_F(c_host_test, a_second_run_while_one_runs_is_refused_from_any_thread) {
    const auto out = host("double-async");
    EXPECT_THAT(out, Contains("busy 400"));
    EXPECT_THAT(out, Not(Contains("unexpected-run 0")));
    EXPECT_THAT(out, Contains("stop 0"));
    EXPECT_THAT(out, Contains("exit 0"));
}

TEST_F(c_host_test, destroy_stops_a_running_core_first) {
    const auto out = host("destroy-running");
    EXPECT_THAT(out, Contains("run 0"));
    EXPECT_THAT(out, Contains("destroyed 0"));
    EXPECT_THAT(out, Contains("exit 0"));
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

    const auto preset = host("edges", "VELTRA_PRODUCT_NAME=Other VELTRA_ENABLE_REMOTE_BUS=0");
    EXPECT_THAT(preset, Contains("product-other 0"));
}

TEST(shared_library, exports_the_nine_functions_under_one_version_node) {
    const auto out = lines_of(output_of("nm -D --defined-only " VELTRA_CORE_LIBRARY));
    std::set<std::string> symbols;
    for (const std::string& line : out) {
        const auto last = line.rfind(' ');
        if (line.rfind("exit ", 0) == 0 || last == std::string::npos) {
            continue;
        }
        symbols.insert(line.substr(last + 1));
    }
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
    EXPECT_EQ(symbols, expected);
}

} // namespace
