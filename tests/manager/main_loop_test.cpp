/*
 * Checks how the manager's control and data loops start, end and pass on failures. Most tests put
 * a service on a loop to keep it busy, call run on a thread of its own, act on the manager from
 * the test thread and then wait a bounded time for run to return. Values that the loops write
 * without a lock are read only after that return. State codes, stop counts and group sizes tell
 * whether the shutdown was complete and in order.
 */
#include "manager_fixture.hpp"
#include "net/discovery/fake_dns_sd.hpp"
#include "shared_data/shared_data.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gmock/gmock.h>
#include <mutex>
#include <stdexcept>

namespace {

using manager_test::manager_fixture;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Spent in full only when something hangs; a wait ends as soon as its condition is met.
constexpr auto kBound = std::chrono::seconds(30);

// A service that keeps its loop busy until it is stopped; it may throw from a handler once.
class waiting_service : public QTX::io::net_service {
public:
    // The timer takes the group's executor, so its handlers run on the loop that the service is
    // there to keep busy.
    explicit waiting_service(boost::asio::io_context::executor_type executor,
                             bool fail_once = false)
        : timer(executor), throw_once(fail_once) {}

    void start() override { arm(); }
    // stopped must be true by the time the cancelled wait's handler runs, otherwise it would arm
    // again and the loop would never run out of work. The count is atomic because tests read it
    // from another thread.
    void stop() override {
        stops.fetch_add(1);
        stopped = true;
        timer.cancel();
    }

    std::atomic<int> stops{0};

private:
    void arm() {
        // An hour outlasts every bound used here, so without a failure it is the cancel that ends
        // the wait.
        timer.expires_after(throw_once ? 10ms : 1h);
        // The error code is ignored because expiry and cancellation take the same path; the flags
        // alone decide what follows.
        timer.async_wait([this](const boost::system::error_code&) {
            if (throw_once) {
                // Clear the flag and arm before throwing, as nothing after the throw runs. With
                // the flag cleared, arm picks the long wait, and a loop that survives the
                // exception still has work.
                throw_once = false;
                arm();
                throw std::runtime_error("handler failed");
            }
            if (!stopped) {
                arm();
            }
        });
    }

    boost::asio::steady_timer timer;
    bool throw_once;
    bool stopped = false;
};

struct loop_fixture : manager_fixture {
    // No browsing of the real network from these tests.
    void SetUp() override {
        ::setenv("VELTRA_ENABLE_REMOTE_BUS", "0", 1);
        // The variable is set before this call, so it is already in place when the manager is
        // built.
        manager_fixture::SetUp();
    }

    // Ownership is shared with the group, so a test can still read the stop count after the group
    // has dropped the service.
    std::shared_ptr<waiting_service> add(QTX::veltra::net_service_group& group,
                                         bool throw_once = false) {
        auto service = std::make_shared<waiting_service>(group.get_executor(), throw_once);
        service->start();
        group.add_service(service);
        return service;
    }
    // The future of std::async waits for run in its destructor, so a test has to bring the loops
    // to an end before it leaves. Calling get passes on whatever run threw.
    std::future<void> run_async() {
        return std::async(std::launch::async, [this] { core->run(); });
    }
};

TEST_F(loop_fixture, quit_from_another_thread_ends_both_loops) {
    auto console = add(core->control_group());
    auto monitor = add(core->data_group());
    std::vector<int> codes;
    const boost::signals2::scoped_connection listening =
        core->get_shared_data()->connect_state_listener(
            [&](const QTX::veltra::state_change& change) { codes.push_back(change.code); });
    auto running = run_async();
    // Still running after 100ms: the services hold the loops, and the later return is due to the
    // quit.
    EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(core->command_quit());
    ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
    running.get();
    // Exactly one stop for each service, neither missed nor repeated, and both groups are left
    // empty.
    EXPECT_EQ(console->stops.load(), 1);
    EXPECT_EQ(monitor->stops.load(), 1);
    EXPECT_EQ(core->control_group().size(), 0u);
    EXPECT_EQ(core->data_group().size(), 0u);
    // The quit's 5, then the 0 of the session's end.
    EXPECT_EQ(codes, (std::vector<int>{5, 0}));
    EXPECT_FALSE(core->get_restart());
}

TEST_F(loop_fixture, restart_posts_six_then_five_and_asks_for_a_rebuild) {
    add(core->control_group());
    std::vector<int> codes;
    const boost::signals2::scoped_connection listening =
        core->get_shared_data()->connect_state_listener(
            [&](const QTX::veltra::state_change& change) { codes.push_back(change.code); });
    auto running = run_async();
    // From Lua on the core thread, as the console would.
    boost::asio::post(core->control_group().context(),
                      [this] { core->get_lua()->command_line("manager:restart()", "console"); });
    ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(codes, (std::vector<int>{6, 5, 0}));
    EXPECT_TRUE(core->get_restart());
}

TEST_F(loop_fixture, a_failing_control_handler_still_ends_the_data_loop) {
    // Nobody calls quit here: the exception alone has to end the run, stop the data loop, which is
    // held by an hour's wait, and come out of get.
    add(core->control_group(), true);
    auto monitor = add(core->data_group());
    auto running = run_async();
    ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
    EXPECT_THROW(running.get(), std::runtime_error);
    EXPECT_EQ(core->data_group().size(), 0u);
}

TEST_F(loop_fixture, a_failing_data_handler_is_logged_and_the_loop_goes_on) {
    add(core->control_group());
    add(core->data_group(), true);
    auto running = run_async();
    // Wait (bounded) for the data thread to log the failure.
    bool logged = false;
    std::vector<config_test::log_capture::line> seen;
    for (auto until = std::chrono::steady_clock::now() + kBound;
         !logged && std::chrono::steady_clock::now() < until;) {
        // Taking the lines empties the capture, so each pass sees only new ones and the result has
        // to be carried along in logged.
        for (const auto& l : capture->take()) {
            seen.push_back(l);
            logged = logged || l.text == "unhandled exception, handler failed";
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(logged);
    // The run outlives the logged failure, unlike one in a control handler, and needs a quit to
    // end.
    EXPECT_EQ(running.wait_for(50ms), std::future_status::timeout);
    core->command_quit();
    ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
    running.get();
}

TEST_F(loop_fixture, a_quit_before_the_loop_stops_services_made_after_it) {
    // The request has to be remembered: the service added next is not there yet, but is stopped
    // once when the loop runs.
    core->command_quit();
    auto late = add(core->control_group());
    auto running = run_async();
    ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(late->stops.load(), 1);
}

TEST_F(loop_fixture, discovered_units_reach_the_callback_by_host_name) {
    // Guards hosts, which the callback may fill on a different thread from the one reading it.
    std::mutex mutex;
    std::vector<std::string> hosts;
    core->set_discover_callback([&](const char* host) {
        std::lock_guard lock(mutex);
        hosts.emplace_back(host);
    });
    add(core->control_group());
    auto running = run_async();
    QTX::zeroconf::ip::service_info unit;
    unit.hostname = "unit-a";
    // The slot is connected once run has started; emit (bounded) until it is heard.
    for (auto until = std::chrono::steady_clock::now() + kBound;
         std::chrono::steady_clock::now() < until;) {
        // Emitted before the lock is taken: a slot running on this same thread would otherwise
        // wait for a mutex that its own caller holds.
        core->get_shared_data()->discovery_signal(unit);
        std::lock_guard lock(mutex);
        if (!hosts.empty()) {
            break;
        }
    }
    core->command_quit();
    ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(hosts.empty());
    // Several emits may have been heard by now, so only the first name is compared.
    EXPECT_EQ(hosts.front(), "unit-a");
}

TEST_F(loop_fixture, browsing_ends_when_the_run_ends) {
    // Browsing on, through the scripted stand-in; off again for the tests that follow.
    struct browsing_on {
        // Set after SetUp had switched it off, and still in time, because browsing begins with the
        // run. The destructor switches it off again even when an ASSERT leaves the test early.
        browsing_on() { ::setenv("VELTRA_ENABLE_REMOTE_BUS", "1", 1); }
        ~browsing_on() { ::setenv("VELTRA_ENABLE_REMOTE_BUS", "0", 1); }
    } browsing;
    QTX::zeroconf::test::fake_dns_sd fake;
    core->get_shared_data()->set_discovery_backend(
        {&QTX::zeroconf::test::fake_dns_sd::calls(), {300ms, 300ms, 2s}, {}});
    add(core->control_group());
    auto running = run_async();
    // Quit only after a browse has begun; otherwise no handles would be given out and the
    // comparison of counts below would hold at 0 without proving anything.
    ASSERT_TRUE(fake.wait_for_browse(kBound));
    core->command_quit();
    ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
    running.get();
    // The hub still lives: the run itself gave back every handle the browser held.
    EXPECT_GT(fake.handles_given(), 0u);
    EXPECT_EQ(fake.handles_released(), fake.handles_given());
    EXPECT_EQ(fake.stray_releases(), 0u);
    // No browse is left to receive an announcement, so the post is turned down.
    EXPECT_FALSE(
        fake.post_browse(kDNSServiceFlagsAdd, 1, 0, "Unit 7", "_kavrelmocap._tcp.", "local."));
}

TEST_F(loop_fixture, two_quits_in_a_row) {
    std::vector<int> codes;
    const boost::signals2::scoped_connection listening =
        core->get_shared_data()->connect_state_listener(
            [&](const QTX::veltra::state_change& change) { codes.push_back(change.code); });
    EXPECT_TRUE(core->command_quit());
    EXPECT_TRUE(core->command_quit());
    // The first quit's 5 and its clear's 0 come first.
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], 5);
    EXPECT_EQ(codes[1], 0);
    // Called on the test's own thread without a bound: with a quit already asked for and no
    // service added, it has to return by itself.
    core->run();
}

} // namespace
