#include "cli/application_fixture.hpp"
#include "foundation/ended_process.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syslog.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cli_test::application;
using cli_test::cli_path;
using cli_test::cli_process;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST_F(application, runs_the_start_up_script_and_logs_to_syslog) {
    bootstrap("manager:print('100% of %s and %n') manager:quit()");
    auto child = start(in_folders());
    EXPECT_EQ(child->wait(std::chrono::seconds(120)), 0) << child->err();
    EXPECT_EQ(child->out(), "");
    EXPECT_EQ(child->err(), "");
    const auto lines = syslog();
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) {
        EXPECT_EQ(l.identity, "veltra-cli");
        EXPECT_EQ(l.option, LOG_CONS);
        EXPECT_EQ(l.facility, LOG_DAEMON);
        EXPECT_EQ(l.format, "%s");
        EXPECT_THAT((std::vector<int>{LOG_ERR, LOG_WARNING, LOG_INFO}), Contains(l.priority));
    }
    const auto info = syslog_texts(LOG_INFO);
    EXPECT_THAT(info,
                Contains("set current working directory, \"" + (root / "work").string() + "\""));
    EXPECT_THAT(info, Contains("set data path, \"" + (root / "data").string() + "\""));
    EXPECT_THAT(info, Contains("100% of %s and %n"));
    EXPECT_THAT(info, Contains("loaded bootstrap script file, \"bootstrap.lua\""));
    EXPECT_TRUE(fs::is_directory(root / "data" / "take"));
}

// The soft and hard "Max open files" of a /proc limits text.
std::pair<std::string, std::string> open_files_limits(const fs::path& file) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Max open files")) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            std::string soft;
            std::string hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    }
    return {};
}

// One port at its connection cap must not use up the descriptors the other services need.
TEST_F(application, raises_the_soft_descriptor_limit_towards_the_hard_one) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 256) {
        GTEST_SKIP() << "the hard descriptor limit leaves nothing to raise";
    }
    const fs::path limits = root / "limits";
    bootstrap("local i = io.open('/proc/self/limits') local o = io.open('" + limits.string() +
              "', 'w') o:write(i:read('a')) o:close() i:close() manager:quit()");
    // The child inherits a low soft limit; the test's own is put back at once.
    rlimit low = own;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto child = start(in_folders());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_EQ(child->wait(std::chrono::seconds(120)), 0) << child->err();
    const auto [soft, hard] = open_files_limits(limits);
    const rlim_t expected = std::min<rlim_t>(own.rlim_max, 65536);
    EXPECT_EQ(soft, std::to_string(expected)) << "hard " << hard;
}

// A write past the file size limit (a limit set by whoever started the service, like a full disk)
// fails and is reported by its writer; the signal the kernel sends with it ends nothing.
TEST_F(application, a_write_past_the_file_size_limit_fails_and_the_service_goes_on) {
    if (!fs::exists("/usr/bin/prlimit")) {
        GTEST_SKIP() << "no prlimit";
    }
    bootstrap("local f = assert(io.open('big', 'wb'))\n"
              "local written, failure = f:write(string.rep('x', 200000))\n"
              "if written then written, failure = f:flush() end\n"
              "f:close()\n"
              "local out = assert(io.open('outcome', 'w'))\n"
              "out:write(tostring(failure))\n"
              "out:close()\n"
              "manager:quit()\n");
    auto child = start(in_folders(), {}, {"/usr/bin/prlimit", "--fsize=65536"});
    EXPECT_EQ(child->wait(std::chrono::seconds(120)), 0) << child->err();
    std::ifstream outcome(root / "work" / "outcome");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outcome), {}), "File too large");
    EXPECT_EQ(fs::file_size(root / "work" / "big"), 65536u);
}

TEST_F(application, a_missing_script_is_logged_and_ends_normally) {
    auto child = start(in_folders());
    EXPECT_EQ(child->wait(std::chrono::seconds(120)), 0) << child->err();
    EXPECT_THAT(syslog_texts(LOG_ERR),
                Contains("failed to load bootstrap script file, \"bootstrap.lua\""));
}

TEST_F(application, a_working_folder_that_cannot_be_entered_exits_with_3) {
    auto child = start({"-a", "-w", (root / "missing").string()});
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 3);
    // Syslog keeps the core's line as it stands; stderr names the folder and the cause, for a
    // machine without syslog.
    EXPECT_THAT(child->err(),
                HasSubstr("cannot enter the working folder \"" + (root / "missing").string() +
                          "\": No such file or directory"));
    EXPECT_THAT(syslog_texts(LOG_ERR), Contains("failed to set current working directory, \"\""));
}

TEST_F(application, a_termination_signal_stops_the_service_in_order) {
    bootstrap("local f = io.open('started', 'w') f:close() manager:sleep(600)");
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        fs::remove(root / "work" / "started");
        fs::remove(root / "syslog");
        auto child = start(in_folders());
        ASSERT_TRUE(wait_for_start()) << child->err();
        child->signal(signal_number);
        EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0)
            << strsignal(signal_number) << ": " << child->err();
        EXPECT_THAT(syslog_texts(LOG_INFO),
                    Contains("loaded bootstrap script file, \"bootstrap.lua\""))
            << strsignal(signal_number);
    }
}

// Started as some supervisors start daemons, with output and error closed: what the service
// writes there goes nowhere, and only a signal stops it.
TEST_F(application, runs_with_output_and_error_closed_until_a_signal) {
    bootstrap("print('to output') io.stdout:write('more output') io.stdout:flush()\n"
              "io.stderr:write('to error')\n"
              "io.open('started', 'w'):close()\n"
              "local go = io.open('go')\n"
              "while not go do manager:sleep(1) go = io.open('go') end\n"
              "go:close()\n"
              "print('once more') io.open('alive', 'w'):close()\n"
              "manager:sleep(600)\n");
    auto child = start(in_folders(), {}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-"});
    ASSERT_TRUE(wait_for_start()) << child->err();
    std::ofstream(root / "work" / "go").close();
    ASSERT_TRUE(wait_for_file(root / "work" / "alive"));
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0);
    EXPECT_THAT(syslog_texts(LOG_ERR), IsEmpty());
}

TEST_F(application, a_stop_held_inside_a_c_function_ends_by_force) {
    // The shell becomes the sleep, with none of the program's descriptors, and leaves its
    // number; no Lua hook reaches inside os.execute while it waits. (The C library ignores
    // SIGINT in the caller while such a child runs, so SIGINT is not among the signals here.)
    bootstrap("os.execute('echo $$ > sleeper.tmp && mv sleeper.tmp sleeper && "
              "exec sleep 60 </dev/null >/dev/null 2>&1')");
    const struct {
        std::vector<int> signals;
        const char* line;
    } cases[] = {
        {{SIGTERM}, "the service had not stopped 10 s after the signal, ended by force"},
        // Two of a kind sent at once may arrive as one.
        {{SIGTERM, SIGHUP}, "a second signal before the service stopped, ended by force"},
        {{SIGHUP, SIGTERM}, "a second signal before the service stopped, ended by force"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fs::remove(root / "work" / "sleeper");
        fs::remove(root / "syslog");
        auto child = start(in_folders());
        const auto sleeper = root / "work" / "sleeper";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(sleeper) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(fs::exists(sleeper)) << child->err();
        const auto asked = std::chrono::steady_clock::now();
        for (const int signal_number : c.signals) {
            child->signal(signal_number);
        }
        EXPECT_EQ(child->wait(std::chrono::seconds(60)), 4) << child->err();
        const auto took = std::chrono::steady_clock::now() - asked;
        // The deadline counts from the first signal; a second one does not wait for it.
        if (c.signals.size() == 1) {
            EXPECT_GE(took, std::chrono::seconds(10));
        } else {
            EXPECT_LT(took, std::chrono::seconds(10));
        }
        EXPECT_THAT(syslog_texts(LOG_ERR), Contains(c.line));
        int pid = 0;
        std::ifstream(sleeper) >> pid;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
}

// A stop that comes while a Wi-Fi scan waits on a program that never ends (the stand-in for
// sudo starts a child that ignores the polite signal): the scan gives way, the service ends in
// order, and no process of the scan outlives it.
TEST_F(application, a_stop_during_an_endless_wifi_scan_ends_in_order_and_leaves_no_process) {
    bootstrap("manager:get_wifi_list()");
    const fs::path scanning = root / "scan-child";
    auto child = start(in_folders(),
                       {{"PATH", std::string(VELTRA_TEST_DATA_DIR "/net/wifi/bin:") +
                                     (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "")},
                        {"VELTRA_FAKE_SUDO_MODE", "hang_child"},
                        {"VELTRA_FAKE_SUDO_CHILD", scanning.string()}});
    ASSERT_TRUE(wait_for_file(scanning)) << child->err();
    int scan_child = 0;
    std::ifstream(scanning) >> scan_child;
    ASSERT_GT(scan_child, 0);
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << child->err();
    // The child may still wait to be reaped by whoever adopted it; it must not run on.
    const auto ended = [scan_child] { return test_support::has_ended(scan_child); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended()) << "the scan's child " << scan_child << " runs on";
    if (!ended()) {
        ::kill(scan_child, SIGKILL);
    }
}

TEST_F(application, the_dns_sd_layer_stays_quiet) {
    // Browsing on, as a service runs: the compatibility layer must not warn on standard error.
    bootstrap("manager:quit()");
    auto child = start(in_folders(), {{"VELTRA_ENABLE_REMOTE_BUS", std::nullopt},
                                      {"AVAHI_COMPAT_NOWARN", std::nullopt}});
    EXPECT_EQ(child->wait(std::chrono::seconds(120)), 0);
    EXPECT_EQ(child->err(), "");
}

} // namespace
