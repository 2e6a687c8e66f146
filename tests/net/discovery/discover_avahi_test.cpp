/*
 * Runs the browser against a real responder instead of the scripted one. The sandbox starts the
 * responder through a shell script, the test points the browser at its private bus through the
 * environment, waits for the announced unit, checks its record, then withdraws the unit and waits
 * for the removal. Where the responder cannot start, the test is skipped with the logs as the
 * reason.
 */
#include "foundation/scoped_environment.hpp"
#include "net/discovery/collected_services.hpp"
#include "net/discovery/discover.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace QTX::zeroconf {
namespace {

using namespace std::chrono_literals;

const std::string instance_name = "Veltra Smoke Unit";
const std::string sandbox_script = VELTRA_TEST_DATA_DIR "/net/discovery/avahi_sandbox.sh";

// A file that cannot be opened gives an empty text, so a log the script never got to write simply
// adds nothing to the reason.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A real mDNS responder on a private bus in a network namespace of this test's own, announcing
// one unit (the sandbox script does the set-up).
class responder_sandbox {
public:
    responder_sandbox()
        : folder_(std::filesystem::temp_directory_path() /
                  ("veltra-dnssd-" + std::to_string(::getpid()))),
          namespace_("veltra-dnssd-" + std::to_string(::getpid())) {
        // The destructor makes the same check, so without root nothing is set up and nothing is
        // torn down.
        if (::geteuid() != 0) {
            why_not_ = "needs root for a network namespace";
            return;
        }
        std::filesystem::create_directories(folder_);
        // The name holds spaces and goes through a shell, hence the single quotes around it.
        const int status =
            run("up " + folder_.string() + " " + namespace_ + " '" + instance_name + "' 32076");
        if (status != 0) {
            why_not_ = "no responder could start (sandbox step " + std::to_string(status) +
                       "): " + read_file(folder_ / "setup.log") +
                       read_file(folder_ / "responder.log") + read_file(folder_ / "publish.log");
        }
    }

    ~responder_sandbox() {
        // This also runs after a failed start, to clear away whatever the script had set up by
        // then.
        if (::geteuid() == 0) {
            run("down " + folder_.string() + " " + namespace_);
            std::filesystem::remove_all(folder_);
        }
    }

    // Empty when the responder runs.
    const std::string& why_not() const { return why_not_; }
    std::string bus_address() const { return "unix:path=" + (folder_ / "bus").string(); }
    void withdraw() { run("unpublish " + folder_.string()); }

private:
    static int run(const std::string& arguments) {
        const int status = std::system(("sh " + sandbox_script + " " + arguments).c_str());
        // A shell that was ended by a signal, or never started, gives -1, which counts as a
        // failure like any other non-zero status.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path folder_;
    std::string namespace_;
    std::string why_not_;
};

bool has(const std::vector<ip::service_info>& seen, int removed) {
    for (const auto& info : seen) {
        if (info.name == instance_name && info.removed == removed) {
            return true;
        }
    }
    return false;
}

TEST(discover_avahi, finds_resolves_and_loses_an_announced_unit) {
    responder_sandbox sandbox;
    if (!sandbox.why_not().empty()) {
        GTEST_SKIP() << "DNS-SD smoke test skipped: " << sandbox.why_not();
    }
    // Only for this test: a browser started by a later test would look for the bus of a
    // sandbox that is gone.
    const test_support::scoped_environment bus("DBUS_SYSTEM_BUS_ADDRESS",
                                               sandbox.bus_address().c_str());
    const test_support::scoped_environment quiet("AVAHI_COMPAT_NOWARN", "1");

    // Locals go in reverse order: the browser ends before the collector it writes to, and both
    // before the sandbox.
    test::collected_services got;
    discover browser("_kavrelmocap._tcp", got.callback());
    ASSERT_TRUE(got.wait_until_seen([](const auto& seen) { return has(seen, 0); }, 15s))
        << "the announced unit was never delivered";
    // The list may hold further records, so only appearances of this unit are checked.
    for (const auto& info : got.all()) {
        if (info.name == instance_name && info.removed == 0) {
            EXPECT_EQ(info.hostname, "veltra-smoke");
            EXPECT_EQ(info.port, 32076);
            // Only the responder knows this address: it came back from the address query.
            EXPECT_EQ(info.address.to_string(), "10.251.0.1");
            EXPECT_EQ(info.type, "_kavrelmocap._tcp.");
        }
    }

    // The earlier appearance stays in the list; the wait below is for a separate record with
    // removed set to 1.
    sandbox.withdraw();
    EXPECT_TRUE(got.wait_until_seen([](const auto& seen) { return has(seen, 1); }, 15s))
        << "the withdrawn unit was never reported gone";
}

} // namespace
} // namespace QTX::zeroconf
