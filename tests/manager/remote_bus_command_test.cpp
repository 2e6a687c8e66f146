// Another unit from the console, against the remote-unit emulator: the lines the README gives for
// a typed address and for enumeration, and connect("") with a unit that cannot be reached.
#include "manager_fixture.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/remote_unit_emulator.hpp"

#include <algorithm>
#include <boost/algorithm/string/replace.hpp>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <thread>
#include <unistd.h>

namespace {

using manager_test::manager_fixture;
using remote_unit_test::emulator_options;
using remote_unit_test::remote_unit_emulator;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The README's console lines, with the unit's address and port as the test has them.
constexpr const char* kTypedAddress = R"(
local unit = manager:insert("Remote", true, "", "")
unit.source = "bus://192.168.1.20:port=32076"
for _, name in ipairs({"Node01", "Node02"}) do
  local node = manager:insert(name, false, "", "")
  node.source = "bus://192.168.1.20/" .. name
  node.parent = "Remote"
end
return manager:connect(""), manager:start("")
)";
constexpr const char* kEnumeration = R"(
manager:set_default("zeroconf_hostname", "192.168.1.20")
manager:open_database("user.db")
local found = manager:enumerate("bus")
for _, node in ipairs(found.items) do manager:insert_node(node, true) end
return manager:connect(""), manager:start("")
)";

std::string at(std::string lines, const std::string& address, int port) {
    boost::algorithm::replace_all(lines, "192.168.1.20", address);
    boost::algorithm::replace_all(lines, "32076", std::to_string(port));
    return lines;
}

class remote_bus_commands : public manager_fixture {
protected:
    void SetUp() override {
        manager_fixture::SetUp();
        fs::create_directories(data);
        fs::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
        ASSERT_TRUE(core->command_open_database("user.db"));
        capture->take();
    }
    void TearDown() override {
        core->command_close("");
        unit.reset();
        manager_fixture::TearDown();
    }

    // A unit that holds the built-in handshake pair, as the template database leaves it.
    void start_unit(emulator_options options = {}) {
        unit = std::make_unique<remote_unit_emulator>(std::move(options));
    }

    // Waits (bounded) until the unit has sent frames to the reader.
    bool frames_flow() const {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (unit->frames_sent() < 20) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::unique_ptr<remote_unit_emulator> unit;
};

TEST_F(remote_bus_commands, the_readme_lines_for_a_typed_address_stream_from_the_unit) {
    start_unit();
    EXPECT_EQ(run(at(kTypedAddress, "127.0.0.1", unit->port())).text, "true\ntrue\n");
    EXPECT_TRUE(frames_flow());
    EXPECT_EQ(run("return manager:is_reading('Node01'), manager:is_reading('Node02')").text,
              "true\ntrue\n");
}

// "zeroconf_hostname" names units at the data port itself (32076): the unit listens on a
// loopback address of this test's own, so that no service of another test stands in its way. A
// unit's host name need not be a valid id: its nodes stay below the id their parent gets.
TEST_F(remote_bus_commands, the_readme_lines_for_enumeration_find_a_unit_named_in_the_setting) {
    const std::string address = "127.83." + std::to_string(::getpid() % 250 + 1) + ".7";
    const struct {
        const char* hostname;
        const char* id;
    } cases[] = {{"unit7", "unit7"}, {"unit-7.studio", "unit-7studio"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostname);
        core->command_close("");
        core->command_erase("");
        unit.reset();
        emulator_options options;
        options.address = address;
        options.port = 32076;
        options.hostname = c.hostname;
        start_unit(options);
        EXPECT_EQ(run(at(kEnumeration, address, 32076)).text, "true\ntrue\n");
        EXPECT_TRUE(frames_flow());
        EXPECT_EQ(run("local n = manager:configuration().items "
                      "return #n, manager:get_zeroconf_list().items[1].hostname")
                      .text,
                  "3\n" + std::string(c.hostname) + "\n");
        EXPECT_EQ(run(std::string("return manager:is_reading('") + c.id +
                      "'), manager:is_reading('Node01'), manager:is_reading('Node02')")
                      .text,
                  "true\ntrue\ntrue\n");
    }
}

// connect("") reaches a unit through whichever of its nodes comes first, and never again: a
// unit that cannot be reached costs one wait, whether the parent's id sorts before its children
// or after them.
TEST_F(remote_bus_commands, connect_all_tries_a_failing_unit_once) {
    emulator_options options;
    options.error_on["connect"] = "unit busy";
    start_unit(options);
    for (const char* parent : {"Aunit", "Zunit"}) {
        SCOPED_TRACE(parent);
        core->command_erase("");
        std::string lines = kTypedAddress;
        boost::algorithm::replace_all(lines, "\"Remote\"", std::string("\"") + parent + "\"");
        boost::algorithm::replace_all(lines, "manager:start(\"\")", "0");
        const std::size_t sent = unit->received().size();
        EXPECT_EQ(run(at(lines, "127.0.0.1", unit->port())).text, "false\n0\n");
        std::size_t connects = 0;
        const auto received = unit->received();
        for (std::size_t i = sent; i < received.size(); ++i) {
            connects += received[i].type == "command" && received[i].name == "connect" ? 1 : 0;
        }
        EXPECT_EQ(connects, 1u);
        EXPECT_THAT(capture->take(),
                    ::testing::Contains(config_test::log_capture::line{
                        config_test::kError, "remote data source at 127.0.0.1, port " +
                                                 std::to_string(unit->port()) +
                                                 R"(: the unit refused "connect": unit busy)"}));
    }
}

// A unit of the host table that cannot be read is left out of the list, and the log says why.
TEST_F(remote_bus_commands, enumeration_names_the_cause_of_a_unit_it_leaves_out) {
    emulator_options options;
    options.handshake = remote_unit_test::handshake_answer::wrong;
    start_unit(options);
    QTX::zeroconf::ip::service_info entry;
    entry.hostname = "unit7";
    entry.port = unit->port();
    entry.address = boost::asio::ip::make_address_v4("127.0.0.1");
    core->get_shared_data()->insert_host_address(entry.address, entry);

    EXPECT_EQ(run("return manager:enumerate('bus')").text, "nil\n");
    EXPECT_THAT(capture->take(),
                ::testing::Contains(config_test::log_capture::line{
                    config_test::kError, "remote data source at 127.0.0.1, port " +
                                             std::to_string(unit->port()) + ": handshake failed"}));
}

// How long one console call takes.
template <typename Call> std::chrono::steady_clock::duration timed(Call call) {
    const auto started = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - started;
}

bool logged(const std::vector<config_test::log_capture::line>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& entry) {
        return entry.text.find(text) != std::string::npos;
    });
}

// A unit that ends its side of the link or takes no more data while it streams holds stop and
// close for one write bound at most, the log names why, and a sound unit streams afterwards
// through the same commands.
TEST_F(remote_bus_commands, a_unit_that_hangs_up_or_takes_no_data_holds_stop_and_close_briefly) {
    const struct {
        const char* name;
        std::function<void(emulator_options&)> set;
        // Any of these names the cause: whichever of reading and stopping meets the end first.
        std::vector<std::string> causes;
    } cases[] = {
        {"takes no data",
         [](auto& o) { o.deaf_after_start = true; },
         {"state changes no longer forwarded, the unit took no data for 5 s"}},
        {"closes its side",
         [](auto& o) { o.close_after_frames = 30; },
         {"remote data stream interrupted", "connection closed by the unit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator_options options;
        c.set(options);
        start_unit(options);
        core->command_erase("");
        ASSERT_EQ(run(at(kTypedAddress, "127.0.0.1", unit->port())).text, "true\ntrue\n");
        ASSERT_TRUE(frames_flow());
        run("local text = string.rep('x', 100000) "
            "for i = 1, 300 do manager:trigger_state_change(12, text) end");
        EXPECT_LT(timed([&] { run("return manager:stop('')"); }), 12s);
        EXPECT_LT(timed([&] { run("return manager:close('')"); }), 6s);
        const auto lines = capture->take();
        EXPECT_TRUE(std::any_of(c.causes.begin(), c.causes.end(),
                                [&](const std::string& cause) { return logged(lines, cause); }));

        start_unit();
        core->command_erase("");
        EXPECT_EQ(run(at(kTypedAddress, "127.0.0.1", unit->port())).text, "true\ntrue\n");
        EXPECT_TRUE(frames_flow());
        EXPECT_EQ(run("return manager:stop(''), manager:close('')").text, "true\ntrue\n");
    }
}

} // namespace
