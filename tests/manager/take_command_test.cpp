/*
 * Takes are recorded, stopped, loaded and refused here, mostly through Lua chunks whose printed
 * results are compared as text. Most tests install the plug-ins and then stream the rig, because a
 * take can start only while sources are reading. Whether sources are connected, a take is running
 * or a finished one is held decides which calls succeed. The refusal tests bring the manager into
 * one such state, make one call and expect exactly one warning.
 */
#include "take_session.hpp"

#include <gmock/gmock.h>

namespace {

using config_test::kError;
using config_test::kInfo;
using config_test::kWarn;
using line = config_test::log_capture::line;
using manager_test::take_session;
using ::testing::Contains;
namespace fs = std::filesystem;

class take_commands : public take_session {};

TEST_F(take_commands, record_stop_and_hold_a_take_while_the_sources_read) {
    install_plugins();
    stream_rig();
    EXPECT_EQ(run("return manager:is_taking(), manager:have_take(), manager:get_take()").text,
              "false\nfalse\nnil\n");
    EXPECT_EQ(run("return manager:start_take('walk', 'on the spot')").text, "true\n");
    // A running take is not yet a held one: have_take() turns true only after the stop.
    EXPECT_EQ(run("return manager:is_taking(), manager:have_take()").text, "true\nfalse\n");
    // Ten frames are asked for, but the take is later required to have only more than five, so the
    // test doesn't hang on an exact count.
    ASSERT_TRUE(frames_published(10));
    EXPECT_EQ(run("return manager:stop_take()").text, "true\n");
    EXPECT_EQ(run("local t = manager:get_take() "
                  "return manager:is_taking(), manager:have_take(), t.name, t.description, "
                  "t.num_frame > 5, #t.items")
                  .text,
              "false\ntrue\nwalk\non the spot\ntrue\n3\n");
    // No tracker plug-in is loaded.
    const std::string take = manager_test::take_path(*core);
    capture->take();
    // The file exists, so the call passes its precondition and fails later for want of a plug-in;
    // that is why an error is expected and not a warning.
    EXPECT_EQ(run("return manager:track_take('" + take + "')").text, "false\n");
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kError, "no Kavrel tracking plugin available"}}));
    EXPECT_EQ(run("return manager:is_tracking()").text, "false\n");
    stop_rig();
    ASSERT_TRUE(drain_jobs());
}

TEST_F(take_commands, stop_take_tells_when_the_sources_stopped_during_the_take) {
    install_plugins();
    stream_rig();
    // An empty name and description are accepted.
    ASSERT_EQ(run("return manager:start_take('', '')").text, "true\n");
    ASSERT_TRUE(frames_published(5));
    // The sources stop under the take (the stop command refuses while taking).
    ASSERT_TRUE(core->get_shared_data()->set_state(
        core->get_shared_data()->get_channel_key("Rig", false), true, false));
    // Stopping the sources has already ended the take, so the stop below fails its precondition
    // and warns.
    EXPECT_EQ(run("return manager:is_taking()").text, "false\n");
    capture->take();
    EXPECT_EQ(run("return manager:stop_take()").text, "false\n");
    EXPECT_EQ(
        capture->take(),
        (std::vector<line>{{kWarn, R"(stop_take(), failed precondition "is_taking() == true")"}}));
    ASSERT_TRUE(drain_jobs());
}

TEST_F(take_commands, load_take_makes_the_take_the_session_and_closes_every_source) {
    install_plugins();
    stream_rig();
    const std::string take = record("walk", 10);
    ASSERT_FALSE(take.empty());
    ASSERT_TRUE(drain_jobs());
    // Connected nodes refuse the load (the refusal table); closed, the load replaces the session.
    EXPECT_TRUE(core->command_stop(""));
    // Stopped sources are still connected, so the load is refused until they are closed.
    EXPECT_EQ(run("return manager:load_take('" + take + "')").text, "false\n");
    EXPECT_TRUE(core->command_close(""));
    EXPECT_EQ(run("return manager:load_take('" + take + "')").text, "true\n");
    // The loaded take brings its configuration of three items but connects no source.
    EXPECT_EQ(run("local t = manager:get_take() return manager:have_take(), t.name, "
                  "#manager:configuration().items, manager:is_connected('')")
                  .text,
              "true\nwalk\n3\nfalse\n");
    // A held take is no reading session: recording stays refused.
    capture->take();
    EXPECT_EQ(run("return manager:start_take('again', '')").text, "false\n");
    EXPECT_EQ(capture->take(),
              (std::vector<line>{
                  {kWarn, R"(start_take(), failed precondition "is_reading() == true")"}}));
    // A take whose configuration cannot be read loads nothing, and the session is gone.
    write("lonely/take.vTake", read(take));
    // The copied file stands alone in its folder. It exists, so the precondition holds and the
    // load fails only after the old session was dropped; hence no take and no configuration below.
    EXPECT_EQ(run("return manager:load_take('lonely/take.vTake')").text, "false\n");
    EXPECT_EQ(run("return manager:have_take(), manager:configuration()").text, "false\nnil\n");
}

// The states a refusal is checked in.
enum class take_state { empty, held, streaming, taking };
using take_refusal = manager_test::refusal_case<take_state>;

// Each row gives the state, the Lua call and the full warning. The warning quotes texts and prints
// booleans as 1 or 0, so ('Hips', true, false) becomes ("Hips", 1, 0), while start_take() and
// stop_take() show no arguments. The state must let earlier conditions pass: 'Nobody' is tried
// with a take held, since without one have_take() would fail first.
const take_refusal kTakeRefusals[] = {
    {take_state::empty, "manager:start_take('a', 'b')",
     R"(start_take(), failed precondition "is_reading() == true")"},
    {take_state::taking, "manager:start_take('a', 'b')",
     R"(start_take(), failed precondition "is_taking() == false")"},
    {take_state::streaming, "manager:stop_take()",
     R"(stop_take(), failed precondition "is_taking() == true")"},
    {take_state::empty, "manager:load_take('missing.vTake')",
     R"(load_take("missing.vTake"), failed precondition "file_exists("missing.vTake") == true")"},
    {take_state::streaming, "manager:load_take('takes/fixture/take.vTake')",
     R"(load_take("takes/fixture/take.vTake"), failed precondition "is_connected() == false")"},
    {take_state::empty, "manager:track_take('missing.vTake')",
     R"(track_take("missing.vTake"), failed precondition "file_exists("missing.vTake") == true")"},
    {take_state::empty, "manager:calibrate_from_take('Hips', true, false)",
     R"(calibrate_from_take("Hips", 1, 0), failed precondition "have_take() == true")"},
    {take_state::held, "manager:calibrate_from_take('Nobody', false, true)",
     R"(calibrate_from_take("Nobody", 0, 1), failed precondition "is_configured("Nobody") == true")"},
    {take_state::empty, "manager:export('take', 'takes/fixture/take.vTake', '', 'csv', 2)",
     R"(export("take", "takes/fixture/take.vTake", "", "csv", 2), failed precondition "is_filename("take") == true")"},
    {take_state::empty, "manager:export('a.csv', 'missing.vTake', 'x=1', 'csv', 0)",
     R"(export("a.csv", "missing.vTake", "x=1", "csv", 0), failed precondition "file_exists("missing.vTake") == true")"},
    {take_state::streaming, "manager:load_plugin('takeout_csv')",
     R"(load_plugin("takeout_csv"), failed precondition "is_connected() == false")"},
    {take_state::streaming, "manager:unload_plugin('')",
     R"(unload_plugin(""), failed precondition "is_connected() == false")"},
};

// The parameter comes in through WithParamInterface because take_session already is a test
// fixture; TestWithParam would add a second Test base.
class take_refusal_lines : public take_session,
                           public ::testing::WithParamInterface<take_refusal> {};

TEST_P(take_refusal_lines, name_the_call_and_the_first_failed_condition) {
    const take_refusal& r = GetParam();
    // Copied in every state, so rows naming the fixture take fail on the condition they are about
    // and not on a missing file.
    copy_fixture_take();
    // The states build on each other: held and taking both need the streaming rig first, and empty
    // has neither plug-ins nor sources.
    if (r.in != take_state::empty) {
        install_plugins();
        stream_rig();
    }
    if (r.in == take_state::held) {
        // An empty path means that recording failed; going on would check the refusal in the wrong
        // state.
        ASSERT_FALSE(record("held", 5).empty());
    }
    if (r.in == take_state::taking) {
        ASSERT_TRUE(core->command_start_take("refused", ""));
    }
    // Drops what the setup logged, so the comparison below sees the refused call alone.
    capture->take();
    EXPECT_EQ(run("return " + std::string(r.chunk)).text, "false\n");
    // The whole list is compared, so a second warning for a later condition would fail the test as
    // well.
    EXPECT_EQ(capture->take(), (std::vector<line>{{kWarn, r.line}}));
    if (r.in == take_state::taking) {
        // The refused call must leave the running take untouched, so stopping it still succeeds.
        EXPECT_TRUE(core->command_stop_take());
    }
    ASSERT_TRUE(drain_jobs());
}

// Makes one test of each row, so a new refusal needs only a new row in the table.
INSTANTIATE_TEST_SUITE_P(commands, take_refusal_lines, ::testing::ValuesIn(kTakeRefusals));

} // namespace
