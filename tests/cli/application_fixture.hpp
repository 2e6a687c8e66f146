#pragma once

#include "cli/cli_process.hpp"
#include "cli/reachable_copy.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cli_test {

namespace fs = std::filesystem;

// How long a start of the program on a loaded machine may take, to its end or its first service.
constexpr std::chrono::seconds kStartBound{120};

// What the file holds, empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One line the program handed to syslog.
struct syslog_line {
    std::string identity;
    int option = 0;
    int facility = 0;
    int priority = 0;
    std::string format;
    std::string text;
};

class application : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("veltra-cli-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "work");
        root = fs::canonical(root);
    }
    void TearDown() override { fs::remove_all(root); }

    void bootstrap(const std::string& script) {
        std::ofstream(root / "work" / "bootstrap.lua") << script;
    }

    // The program in application mode with its syslog caught in a file of the test's own;
    // `through` is a command that runs it (a shell that limits it first, say).
    std::unique_ptr<cli_process> start(std::vector<std::string> args,
                                       cli_process::environment env = {},
                                       const std::vector<std::string>& through = {}) {
        env["LD_PRELOAD"] = VELTRA_SYSLOG_SHIM;
        return start_program(cli_path(), std::move(args), std::move(env), through);
    }
    // The same as nobody, from a copy every user can reach; root only.
    std::unique_ptr<cli_process> start_as_nobody(const reachable_copy& copy,
                                                 std::vector<std::string> args) {
        return start_program(
            copy.program(), std::move(args), copy.environment(),
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    std::unique_ptr<cli_process> start_program(const std::string& program,
                                               std::vector<std::string> args,
                                               cli_process::environment env,
                                               const std::vector<std::string>& through) {
        args.insert(args.begin(), program);
        args.insert(args.begin(), through.begin(), through.end());
        env.emplace("VELTRA_ENABLE_REMOTE_BUS", "0");
        env["VELTRA_TEST_SYSLOG"] = (root / "syslog").string();
        // The stand-in comes ahead of the sanitizer's runtime in the list of libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] =
            std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        return std::make_unique<cli_process>(args, env);
    }
    std::vector<std::string> in_folders() {
        return {"-a", "-w", (root / "work").string(), "-d", (root / "data").string()};
    }

    std::vector<syslog_line> syslog() {
        std::vector<syslog_line> lines;
        std::ifstream in(root / "syslog");
        for (std::string entry; std::getline(in, entry);) {
            syslog_line l;
            std::istringstream fields(entry);
            fields >> l.identity >> l.option >> l.facility >> l.priority;
            std::string rest;
            std::getline(fields >> std::ws, rest);
            const auto bar = rest.find('|');
            l.format = rest.substr(0, bar);
            l.text = bar == std::string::npos ? "" : rest.substr(bar + 1);
            lines.push_back(l);
        }
        return lines;
    }
    std::vector<std::string> syslog_texts(int priority) {
        std::vector<std::string> texts;
        for (const auto& l : syslog()) {
            if (l.priority == priority) {
                texts.push_back(l.text);
            }
        }
        return texts;
    }

    // Waits (bounded) for the start-up script to say it runs.
    bool wait_for_start() { return wait_for_file(root / "work" / "started"); }
    // Waits (bounded) for a file to appear.
    static bool wait_for_file(const fs::path& file) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(file)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path root;
};

} // namespace cli_test
