/*
 * Tests the wireless scan at two levels: the parser alone, on literal tool output, and the full
 * scan, which launches a child process. For the latter a fixture puts a fake sudo first on PATH
 * and steers it through environment variables, then restores the environment after each test. The
 * remaining tests cover refusal, a missing program, the time limit and an outside stop, all of
 * which must yield an empty list, and check that no child process survives.
 */
#include "foundation/ended_process.hpp"
#include "net/wifi/wifi_scan.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace QTX::zeroconf::wifi {

// GoogleTest finds this by argument-dependent lookup and uses it to print records in failure
// messages, so it stays outside the unnamed namespace below.
void PrintTo(const scan_info& info, std::ostream* os) {
    *os << "{" << info.hwid << ", \"" << info.essid << "\", flags " << info.flags << ", signal "
        << info.signal << ", channel " << info.channel << "}";
}

namespace {

using namespace std::chrono_literals;

// Builds an expected record with the signal fixed at 0; none of the parser inputs below has a
// signal line.
scan_info record(std::string hwid, std::string essid, std::uint32_t flags, std::int32_t channel) {
    return scan_info{std::move(hwid), std::move(essid), flags, 0, channel};
}

struct parse_case {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    std::string output;
    std::vector<scan_info> expected;
};

class scan_parsing : public ::testing::TestWithParam<parse_case> {};

TEST_P(scan_parsing, lists_the_infrastructure_networks) {
    // Compares whole lists, so order and a surplus record matter as much as the fields.
    EXPECT_EQ(detail::parse_scan_output(GetParam().output), GetParam().expected);
}

// A block counts when its capability has ESS and no IBSS. An RSN or WPA line yields flags 2. A BSS
// line for wlan1 opens no block, so the lines after it still apply to the wlan0 record: "second"
// replaces "first" and WPA sets its flags. Blanks around an SSID go, those inside stay. Channel
// 4294967302 is 2^32 + 6; cut to 32 bits it would pass as 6, but the earlier 3 must remain.
// Carriage returns and a missing final line feed do no harm.
INSTANTIATE_TEST_SUITE_P(
    wifi_scan, scan_parsing,
    ::testing::Values(
        parse_case{"ad_hoc_cell_left_out",
                   "BSS 00:11:22:33:44:55(on wlan0)\n"
                   "\tcapability: ESS Privacy ShortSlotTime (0x0411)\n"
                   "\tSSID: Studio\n"
                   "\tDS Parameter set: channel 6\n"
                   "\tRSN:\t * Version: 1\n"
                   "BSS 66:77:88:99:aa:bb(on wlan0)\n"
                   "\tcapability: IBSS (0x0002)\n"
                   "\tSSID: adhoc\n",
                   {record("00:11:22:33:44:55", "Studio", 2, 6)}},
        parse_case{"block_without_capability_left_out",
                   "BSS 00:11:22:33:44:55(on wlan0)\n\tSSID: Studio\n"
                   "\tDS Parameter set: channel 6\n",
                   {}},
        parse_case{"ess_then_ibss_word_left_out",
                   "BSS 00:11:22:33:44:55(on wlan0)\n\tcapability: ESS IBSS\n",
                   {}},
        parse_case{"other_interface_continues_the_previous_block",
                   "BSS 00:11:22:33:44:55(on wlan0)\n\tcapability: ESS\n\tSSID: first\n"
                   "BSS 66:77:88:99:aa:bb(on wlan1)\n\tSSID: second\n\tWPA: * Version: 1\n",
                   {record("00:11:22:33:44:55", "second", 2, 0)}},
        parse_case{"other_interface_before_any_block_ignored",
                   "BSS 66:77:88:99:aa:bb(on wlan1)\n\tcapability: ESS\n\tSSID: second\n",
                   {}},
        parse_case{"associated_suffix_opens_a_block",
                   "BSS de:ad:be:ef:00:01(on wlan0) -- associated\n\tcapability: ESS\n"
                   "\tDS Parameter set: channel 11\n",
                   {record("de:ad:be:ef:00:01", "", 0, 11)}},
        parse_case{"junk_after_the_interface_is_no_block",
                   "BSS de:ad:be:ef:00:01(on wlan0) extra\n\tcapability: ESS\n",
                   {}},
        parse_case{"ssid_blanks_inside_kept_and_empty_ssid",
                   "BSS 00:00:00:00:00:01(on wlan0)\n\tcapability: ESS\n\tSSID:   Cafe  Guest  \n"
                   "BSS 00:00:00:00:00:02(on wlan0)\n\tcapability: ESS\n\tSSID:\n",
                   {record("00:00:00:00:00:01", "Cafe  Guest", 0, 0),
                    record("00:00:00:00:00:02", "", 0, 0)}},
        parse_case{"channel_beyond_32_bits_ignored",
                   "BSS 00:00:00:00:00:01(on wlan0)\n\tcapability: ESS\n"
                   "\tDS Parameter set: channel 3\n\tDS Parameter set: channel 4294967302\n",
                   {record("00:00:00:00:00:01", "", 0, 3)}},
        parse_case{"lines_before_the_first_block_and_no_final_line_feed",
                   "SSID: stray\ncapability: ESS\n\n"
                   "BSS 00:00:00:00:00:01(on wlan0)\r\n\tcapability: ESS\r\n\tRSN: * Version: 1",
                   {record("00:00:00:00:00:01", "", 2, 0)}},
        parse_case{"nothing", "", {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The fake sudo first on PATH stands in for the real one and for the wireless tool.
class wifi_scan_tool : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // PATH may be unset, and a string cannot be built from a null pointer. The value is copied
        // before setenv, which may invalidate what getenv returned.
        saved_path_ = path ? path : "";
        const std::string data = VELTRA_TEST_DATA_DIR "/net/wifi";
        ::setenv("PATH", (data + "/bin:" + saved_path_).c_str(), 1);
        ::setenv("VELTRA_FAKE_SUDO_OUTPUT", (data + "/scan_output.txt").c_str(), 1);
        // The process id and test name keep tests that run in parallel from sharing one record
        // file.
        arguments_file_ = std::filesystem::temp_directory_path() /
                          ("veltra-sudo-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ::setenv("VELTRA_FAKE_SUDO_ARGS", arguments_file_.c_str(), 1);
    }

    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        // Includes the mode and child variables that just some tests set, so that a hanging mode
        // cannot leak into the next test.
        for (const char* name : {"VELTRA_FAKE_SUDO_OUTPUT", "VELTRA_FAKE_SUDO_ARGS",
                                 "VELTRA_FAKE_SUDO_MODE", "VELTRA_FAKE_SUDO_CHILD"}) {
            ::unsetenv(name);
        }
        std::filesystem::remove(arguments_file_);
    }

    std::string arguments() const {
        std::ifstream in(arguments_file_);
        std::stringstream text;
        // A record file that was never written leaves the text empty, so the comparison in the
        // test fails instead of throwing.
        text << in.rdbuf();
        return text.str();
    }

    std::string saved_path_;
    std::filesystem::path arguments_file_;
};

TEST_F(wifi_scan_tool, runs_the_tool_without_a_password_prompt_and_parses_it) {
    const auto found = scan();
    // The fake records one argument per line. With -n, sudo fails rather than waiting for a
    // password nobody can type.
    EXPECT_EQ(arguments(), "-n\n/usr/sbin/iw\nwlan0\nscan\n");
    EXPECT_EQ(found, (std::vector<scan_info>{record("00:11:22:33:44:55", "Studio Floor", 2, 6),
                                             record("de:ad:be:ef:00:01", "Cafe  Guest", 2, 1)}));
}

TEST_F(wifi_scan_tool, a_refusing_or_missing_sudo_gives_nothing) {
    ::setenv("VELTRA_FAKE_SUDO_MODE", "refuse", 1);
    EXPECT_TRUE(scan().empty());
    ::setenv("PATH", "/nonexistent", 1);
    // PATH is replaced outright, so neither the fake nor the real sudo can be found. A failed
    // launch looks the same to the caller as a refusal: an empty list.
    EXPECT_TRUE(scan().empty());
}

// A scan left at its limit, or stopped from outside, ends the tool's whole process group:
// the child the tool started, which ignores the polite signal, does not outlive the scan.
TEST_F(wifi_scan_tool, an_ended_scan_leaves_no_process_of_the_tool_behind) {
    ::setenv("VELTRA_FAKE_SUDO_MODE", "hang_child", 1);
    // TearDown does not know this file, so the test removes it itself.
    const auto child_file = arguments_file_.string() + ".child";
    ::setenv("VELTRA_FAKE_SUDO_CHILD", child_file.c_str(), 1);
    // The first pass ends by the 300 ms limit. The second has a 60 s limit, beyond the 20 s bound,
    // so just the stop flag can end it in time.
    for (const bool stopped : {false, true}) {
        // A file left from the first pass would end the wait below at once and supply the old
        // process id.
        std::filesystem::remove(child_file);
        std::atomic<bool> stop{false};
        const auto limit = stopped ? std::chrono::milliseconds(60s) : 300ms;
        // The scan blocks, so it runs on its own thread. It captures locals by reference, which
        // holds because the future from std::async is destroyed before them and its destructor
        // waits for the task.
        auto scanning = std::async(std::launch::async, [&] {
            // The callback answers whether to go on: returning false asks the scan to stop.
            return detail::scan_within(limit, [&] { return !stop.load(); });
        });
        // One deadline shared by all the waits in this pass.
        const auto bound = std::chrono::steady_clock::now() + 20s;
        // Stopping before the child exists would prove nothing about its cleanup.
        while (!std::filesystem::exists(child_file) && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(10ms);
        }
        stop = stopped;
        ASSERT_EQ(scanning.wait_until(bound), std::future_status::ready) << stopped;
        EXPECT_TRUE(scanning.get().empty());

        pid_t child = 0;
        std::ifstream(child_file) >> child;
        // Reading an empty or missing file leaves 0 here. The check also guards the kill below,
        // where process id 0 would signal the test's own process group.
        ASSERT_GT(child, 0) << stopped;
        // A signalled process may take a moment to disappear, so its end is polled for.
        while (!test_support::has_ended(child) && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(test_support::has_ended(child)) << stopped;
        // Keeps a failed run from leaving the child behind; SIGKILL because it ignores the gentler
        // signal.
        if (!test_support::has_ended(child)) {
            ::kill(child, SIGKILL);
        }
    }
    std::filesystem::remove(child_file);
}

TEST_F(wifi_scan_tool, a_tool_that_never_finishes_is_stopped_at_the_limit) {
    ::setenv("VELTRA_FAKE_SUDO_MODE", "hang", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(detail::scan_within(300ms).empty());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the scan really waited for the tool; an immediate launch failure
    // would also give an empty list. The upper bound is loose to allow for slow machines.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
}

} // namespace
} // namespace QTX::zeroconf::wifi
