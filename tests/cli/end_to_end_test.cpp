/*
 * Runs the service and its clients as separate processes and checks what passes between them:
 * piped chunks, a terminal session, files handed over, and the service's end by a signal. For each
 * test the fixture makes a network and a folder tree, writes a bootstrap.lua, starts the service
 * and waits for the marker file that script leaves last. Clients have to be started through
 * network->run as well, or they would not reach the service's ports. TearDown expects a clean exit
 * on SIGTERM, so a test that ends the service itself must reset the pointer first.
 */
#include "cli/cli_process.hpp"
#include "cli/private_network.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cli_test::cli_path;
using cli_test::cli_process;
using ::testing::HasSubstr;

constexpr std::chrono::seconds kBound{60};

class end_to_end : public ::testing::Test {
protected:
    void SetUp() override {
        // The service and its clients meet on the default ports, in a network of their own.
        network = std::make_unique<cli_test::private_network>();
        // Skipping returns from here with root empty and service null; TearDown still runs and
        // tests for both.
        if (!network->why_not().empty()) {
            GTEST_SKIP() << "a network namespace of its own is not allowed here: failed to "
                         << network->why_not();
        }
        root = fs::temp_directory_path() /
               ("veltra-cli-e2e-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "work");
        fs::create_directories(root / "data");
        // canonical() needs an existing path, so it follows the creation. It resolves symbolic
        // links, and the paths in the script and in the expected messages are built from the
        // result.
        root = fs::canonical(root);
        // The marker is written last, so its presence means both asserts passed and node is
        // defined. The temporary stream is closed at the end of this statement, before the service
        // can read the script.
        std::ofstream(root / "work" / "bootstrap.lua")
            << "assert(manager:service('console', 32075), 'no console service')\n"
               "assert(manager:service('device_raw', 32076), 'no data service')\n"
               "node = {}\n"
               "function node.get_data_path() return true, [["
            << (root / "data").string()
            << "]] end\n"
               "function node.close() end\n"
               "function node.erase() end\n"
               "function node.open(path)\n"
               "  if manager:open(path) then return true, 'opened' end\n"
               "  return false, 'refused ' .. path\n"
               "end\n"
               "local f = io.open('started', 'w') f:close()\n";
        service = std::make_unique<cli_process>(
            network->run(
                {cli_path(), "-a", "-w", (root / "work").string(), "-d", (root / "data").string()}),
            cli_process::environment{{"VELTRA_ENABLE_REMOTE_BUS", "0"}});
        ASSERT_TRUE(wait_for(root / "work" / "started")) << service->err();
    }
    void TearDown() override {
        if (service) {
            // The service has to handle the signal and exit with 0; a child simply ended by
            // SIGTERM would give 128 + 15 = 143.
            service->signal(SIGTERM);
            EXPECT_EQ(service->wait(kBound), 0) << service->err();
        }
        if (!root.empty()) {
            fs::remove_all(root);
        }
    }

    // Polls every 20 ms and looks at the file alone, so a service that ends early is noticed only
    // when the bound runs out.
    bool wait_for(const fs::path& file) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(file)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    struct run_result {
        std::optional<int> code;
        std::string out;
        std::string err;
    };
    run_result client(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), cli_path());
        cli_process child(network->run(args), {}, input);
        run_result r;
        r.code = child.wait(kBound);
        r.out = child.out();
        r.err = child.err();
        return r;
    }

    // Declared before service and so destroyed after it: a service still running is killed before
    // its network goes.
    std::unique_ptr<cli_test::private_network> network;
    fs::path root;
    std::unique_ptr<cli_process> service;
};

// A piped chunk is one request: the exit code is 0 only for a reply that is done.
TEST_F(end_to_end, the_console_runs_piped_chunks_in_the_service) {
    struct chunk_case {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string out;
        std::string err_part;
    };
    // The cases share one service and depend on their order: the global set by "shared = 'kept'"
    // is read back by the next client.
    const chunk_case cases[] = {
        {{"-c"}, "return 1 + 1", 0, "2\n", ""},
        {{"-c", "-v"}, "=6 * 7", 0, "42\n", ""},
        // What the service's Lua prints with its own print goes to the service's output; the
        // manager's print goes into the reply.
        {{"-c", "127.0.0.1:32075"},
         "print('x') manager:print('a\\n')\nmanager:print('b\\n')\n",
         0,
         "a\nb\n",
         ""},
        {{"--console", ":32075"}, "shared = 'kept'", 0, "", ""},
        {{"-c"}, "return shared", 0, "kept\n", ""},
        {{"-c"}, "for i = 1, 2 do\n", 255, "", "near <eof>"},
        {{"-c"}, "error('boom')", 255, "", "boom"},
        {{"-c"}, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto r = client(c.args, c.input);
        EXPECT_EQ(r.code, c.code) << c.input << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.input;
        // Tested apart because every text contains the empty string, so HasSubstr would accept any
        // error output.
        if (c.err_part.empty()) {
            EXPECT_EQ(r.err, "") << c.input;
        } else {
            EXPECT_THAT(r.err, HasSubstr(c.err_part)) << c.input;
        }
    }
}

// A service killed while it runs the request sends no reply: the console says the connection
// was lost and fails.
TEST_F(end_to_end, a_service_killed_during_the_request_fails_the_console) {
    const auto r =
        client({"-c"}, "os.execute('kill -KILL " + std::to_string(service->pid()) + "') return 1");
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lost connection to console service, 127.0.0.1:32075\n");
    EXPECT_EQ(service->wait(kBound), 128 + SIGKILL);
    // Already ended by SIGKILL, so TearDown must not expect an exit code of 0 from it.
    service.reset();
}

// The port belongs to the device_raw service that bootstrap.lua opens, so the connection itself
// succeeds and the refusal rests on what that service says of itself.
TEST_F(end_to_end, the_console_refuses_a_data_service) {
    const auto r = client({"-c", "127.0.0.1:32076"}, "return 1");
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "invalid console service signature, \"raw\"\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(end_to_end, the_console_at_a_terminal_prompts_and_continues_chunks) {
    // The terminal's other side can be opened only after grantpt and unlockpt. O_NOCTTY keeps
    // either side from becoming the test's controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // Typed ahead: the terminal keeps the lines until the console reads them; Ctrl-D ends.
    const std::string typed =
        "x = 6 * 7\n\nfor i = 1, 2 do\nmanager:print(x + i .. '\\n')\nend\n\x04";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The master stays open until the child has ended, since closing it would hang up the terminal
    // the child reads.
    cli_process child(network->run({cli_path(), "-c", "-v"}), {}, terminal);
    ::close(terminal);
    // The terminal echoes what was typed on its other side; nobody needs to read it.
    const auto code = child.wait(kBound);
    ::close(master);
    EXPECT_EQ(code, 0) << child.err();
    // Three full prompts answer the assignment, the empty line and the "for" line; two short ones
    // ask for the rest of the loop. With x = 42 it prints 43 and 44, and the last prompt meets
    // Ctrl-D.
    EXPECT_EQ(child.out(), "connecting to Lua console service at 127.0.0.1:32075\n"
                           "console> console> console>        >        > 43\n44\n"
                           "console> \n");
    EXPECT_EQ(child.err(), "");
}

TEST_F(end_to_end, a_file_is_handed_to_the_service_and_opened_by_its_kind) {
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "hello.lua")
        << "local f = io.open('opened-by-service', 'w') f:close()";
    std::ofstream(root / "elsewhere" / "odd.json") << R"({"type": "camera"})";

    auto r = client({"-f", (root / "elsewhere" / "hello.lua").string(), "-v"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The script names its file relative to the working folder, so finding it under work shows
    // that the service ran it, not the client.
    EXPECT_TRUE(fs::exists(root / "work" / "opened-by-service"));
    EXPECT_TRUE(fs::exists(root / "data" / "default" / "monitor.tmp"));

    r = client({"-v", "-f", (root / "elsewhere" / "odd.json").string()});
    EXPECT_EQ(r.code, 255);
    // The refusal names the copy in the data folder, while the missing file below is reported
    // under the path the user gave.
    EXPECT_EQ(r.err, "refused " + (root / "data" / "default" / "monitor.tmp").string() + "\n");

    r = client({"-f", (root / "elsewhere" / "missing.json").string(), "-v"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err,
              "file not accessible \"" + (root / "elsewhere" / "missing.json").string() + "\"\n");

    // Without -v the same refusal is silent, and only the exit code tells of it.
    r = client({"-f", (root / "elsewhere" / "odd.json").string()});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "");

    // A file that cannot be copied for the service (a FIFO, never waited on) is named with why.
    const fs::path fifo = root / "elsewhere" / "pipe.json";
    // Nobody opens the FIFO for writing, so a plain blocking open to read it would hang the client
    // until the bound.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r = client({"-v", "-f", fifo.string()});
    EXPECT_EQ(r.code, 255);
    EXPECT_THAT(r.err, HasSubstr("cannot copy file"));
    EXPECT_THAT(r.err, HasSubstr(fifo.string()));
}

TEST_F(end_to_end, a_stopped_service_answers_no_more) {
    service->signal(SIGINT);
    // Waiting here makes sure the port is closed before the client tries it.
    EXPECT_EQ(service->wait(kBound), 0) << service->err();
    service.reset();
    const auto r = client({"-c"}, "return 1");
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "failed to connect to console service, 127.0.0.1:32075\n");
}

} // namespace
