/*
 * Drives the manager's commands against recorded, simulated and synthetic sources, and checks
 * their answers, the frames they publish and the warnings they log. A test loads or builds a
 * configuration, attaches a frame listener, connects, starts, and later stops and closes. The
 * listener leaves a frame count and a flag mask in two atomics, which the test body polls with a
 * time limit. Refusals are checked from a table instead: each row names a state to reach, a Lua
 * call to run there and the one warning it must log.
 */
#include "configuration/configuration.hpp"
#include "devices/bus/bus_simulator.hpp"
#include "devices/bus/ftd2xx_backend.hpp"
#include "manager_fixture.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/serial/source_serial.hpp"

#include <atomic>
#include <chrono>
#include <gmock/gmock.h>
#include <thread>

namespace {

using manager_test::manager_fixture;
using line = config_test::log_capture::line;
using config_test::kWarn;
using QTX::veltra::shared_data;
using ::testing::Contains;
namespace fs = std::filesystem;

constexpr auto kBound = std::chrono::seconds(30);
// Bit masks tested against a node's flags. Together they make 0x1 | 0x4 | 0x80 | 0x7000 = 0x7085,
// and the last one spans three bits, so a test for it has to compare the masked value with the
// mask instead of checking for non-zero.
constexpr int kGq = 0x1;
constexpr int kLq = 0x4;
constexpr int kConstraint = 0x80;
constexpr int kRaw = 0x7000;

// Waits (bounded) until the condition holds.
template <typename Condition> bool eventually(Condition condition) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        // The deadline is looked at only after the condition has failed, so a condition that
        // already holds returns true at once, without sleeping. A condition that never holds gives
        // false after a little more than kBound, because the limit is checked once per 5 ms round.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A synthetic bus of two nodes under "Rig", from the test source plug-in.
constexpr const char* kSyntheticRig = R"({"type": "node", "id": "default", "items": [
    {"type": "node", "id": "Rig", "source": "synthetic://rig:nodes=2", "bus": true},
    {"type": "node", "id": "Left", "source": "synthetic://rig/1", "parent": "Rig"},
    {"type": "node", "id": "Right", "source": "synthetic://rig/2", "parent": "Rig"}]})";

// Shared steps for the source tests. The load helpers come first, then stream_all(), then
// close_all(). The helpers use ASSERT macros, and a failed one returns from the helper only; the
// test body that called it goes on.
class source_commands : public manager_fixture {
protected:
    void TearDown() override {
        // The listener captures this and writes the counters, so it is disconnected before the
        // base fixture takes down its own part.
        frames.disconnect();
        manager_fixture::TearDown();
    }

    // Counts published frames; a new session (a loaded configuration) drops every listener, so
    // this follows the load.
    void listen() {
        // Dropping the earlier connection first keeps a second call from leaving two listeners
        // that would count each frame twice.
        frames.disconnect();
        frames =
            core->get_shared_data()->connect_listener([this](const shared_data::frame_map& frame) {
                // An empty frame changes neither the count nor the mask, so frames_flow() waits
                // for frames that carry nodes.
                if (frame.empty()) {
                    return;
                }
                // The channels every node that reports has.
                int flags = ~0;
                // Starting from all ones, each active node clears the bits it lacks. Flags 0x7085
                // and 0x7001 leave 0x7001. Inactive nodes are skipped, as their flags would
                // otherwise clear bits the active ones share.
                for (const auto& [key, node] : frame) {
                    if (node.active) {
                        flags &= static_cast<int>(node.flags);
                    }
                }
                // The mask is stored before the count goes up, so a thread that sees the new count
                // reads the mask of that frame or of a later one.
                common_flags.store(flags);
                ++count;
            });
    }

    // The fixture take and its playback configuration in the data folder.
    void load_playback() {
        // The recursive copy creates the last directory of its target but not the missing parents,
        // so the whole path is made first.
        fs::create_directories(data / "takes" / "fixture");
        fs::copy(fs::path(VELTRA_TEST_DATA_DIR) / "takes" / "fixture", data / "takes" / "fixture",
                 fs::copy_options::recursive);
        ASSERT_TRUE(core->command_load_configuration("takes/fixture/playback.vNode"));
        // Taking the captured lines also empties the capture, so what the load logged does not
        // show up in a later comparison.
        capture->take();
    }
    void load_synthetic() {
        fs::create_directories(data / "plugin");
        fs::copy_file(fs::path(VELTRA_TEST_PLUGIN_DIR) / "source_synthetic.so",
                      data / "plugin" / "source_synthetic.so");
        ASSERT_TRUE(core->get_shared_data()->load_plugin("source_synthetic"));
        write("rig.json", kSyntheticRig);
        ASSERT_TRUE(core->command_load_configuration("rig.json"));
        capture->take();
    }
    // True once `more` frames were published after the call.
    bool frames_flow(int more = 20) {
        // The target is relative to the count at the call, so earlier frames do not help: with 100
        // frames counted, the default waits for 120. This shows that frames are arriving now, for
        // example after a restart.
        const int start = count.load();
        return eventually([&] { return count.load() >= start + more; });
    }
    // Connects everything and starts it, checking the answers on the way.
    void stream_all() {
        // An empty id addresses the whole configuration. Connecting alone must not start reading,
        // which is why is_reading is checked as false between the two commands.
        listen();
        ASSERT_TRUE(core->command_connect(""));
        ASSERT_TRUE(core->command_is_connected(""));
        ASSERT_FALSE(core->command_is_reading(""));
        ASSERT_TRUE(core->command_start(""));
        ASSERT_TRUE(core->command_is_reading(""));
        ASSERT_TRUE(frames_flow());
    }
    void close_all() {
        // Stopping ends the reading but keeps the connection, and only closing drops that. The
        // checks are EXPECTs, so the close is still tried after a failed stop. With nothing
        // connected, command_connected() gives a null pointer instead of an empty list.
        EXPECT_TRUE(core->command_stop(""));
        EXPECT_FALSE(core->command_is_reading(""));
        EXPECT_TRUE(core->command_is_connected(""));
        EXPECT_TRUE(core->command_close(""));
        EXPECT_FALSE(core->command_is_connected(""));
        EXPECT_EQ(core->command_connected(), nullptr);
    }

    boost::signals2::connection frames;
    // Written by the frame listener and read by the polling test body, hence atomic.
    std::atomic<int> count{0};
    std::atomic<int> common_flags{0};
};

TEST_F(source_commands, take_playback_streams_end_to_end) {
    load_playback();
    stream_all();
    // The children stand for the source of their bus node.
    EXPECT_EQ(run("return manager:is_reading('Hips'), manager:is_connected('Head'), "
                  "#manager:connected().items, #manager:reading().items")
                  .text,
              "true\ntrue\n4\n4\n");
    EXPECT_TRUE(core->get_shared_data()->is_reading("Suit"));
    close_all();
}

TEST_F(source_commands, simulated_bus_controller_streams_end_to_end) {
    // The simulated backend and its devices have to be in place before the enumeration below,
    // which would otherwise not find them.
    QTX::usb::d2xx::select_backend(QTX::usb::d2xx::backend_kind::sim);
    QTX::usb::sim::simulator().load_demonstration_suit();
    // The devices as an enumeration finds them, added through the node command.
    std::vector<QTX::veltra::configuration_node> devices;
    {
        // The probe only fills the device list. Its scope ends before any node is inserted or
        // connected, and the list outlives it.
        QTX::veltra::source::serial probe(core->get_shared_data());
        ASSERT_TRUE(probe.enumerate(devices));
    }
    ASSERT_EQ(devices.size(), 7u);
    for (const auto& device : devices) {
        const QTX::veltra::lua_configuration_node handle{
            QTX::veltra::configuration_node_value(device)};
        ASSERT_NE(core->command_insert_node(&handle, true), nullptr) << device.id;
    }
    capture->take();
    stream_all();
    const auto reading = core->command_reading();
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(reading->items.size(), 7u);
    close_all();
    QTX::usb::sim::simulator().reset();
}

TEST_F(source_commands, synthetic_plugin_streams_every_kind_of_value) {
    load_synthetic();
    stream_all();
    // The mask belongs to the latest non-empty frame, so this polls until one frame has all the
    // bits of 0x7085 in every active node. On failure the last mask is printed in hexadecimal.
    EXPECT_TRUE(eventually([&] {
        const int flags = common_flags.load();
        return (flags & (kGq | kLq | kConstraint | kRaw)) == (kGq | kLq | kConstraint | kRaw);
    })) << std::hex
        << common_flags.load();
    // A child stands for its parent: stopping it stops the bus, starting it starts the bus.
    EXPECT_TRUE(core->command_stop("Left"));
    EXPECT_FALSE(core->command_is_reading("Right"));
    EXPECT_TRUE(core->command_start("Right"));
    EXPECT_TRUE(core->command_is_reading("Rig"));
    ASSERT_TRUE(frames_flow());

    // Commands that need live data.
    capture->take();
    auto& hub = *core->get_shared_data();
    std::atomic<int> poses{0};
    // Declared after the counter it writes, so it is destroyed, and thereby disconnected, before
    // the counter goes away.
    boost::signals2::scoped_connection states =
        hub.connect_state_listener([&](const QTX::veltra::state_change& change) {
            if (change.code == QTX::veltra::state_change::SetPose) {
                ++poses;
            }
        });
    EXPECT_TRUE(core->command_set_pose(""));
    // Read without waiting: the listener has to be called before command_set_pose() returns, and
    // exactly once.
    EXPECT_EQ(poses.load(), 1);
    EXPECT_TRUE(core->command_set_node_rotate("Left", 0, 0, 45));
    ASSERT_TRUE(frames_flow());

    // Closing a child closes its bus and the child's own entry.
    EXPECT_TRUE(core->command_stop(""));
    EXPECT_TRUE(core->command_close("Left"));
    EXPECT_FALSE(core->command_is_connected("Rig"));
    EXPECT_EQ(core->command_connected(), nullptr);
}

TEST_F(source_commands, a_child_connects_its_parent_and_an_inactive_node_opens_alone) {
    load_synthetic();
    EXPECT_TRUE(core->command_connect("Right"));
    EXPECT_TRUE(core->command_is_connected("Rig"));
    EXPECT_TRUE(core->command_is_connected("Left"));
    // Everything counts as connected: connecting all is refused.
    EXPECT_FALSE(core->command_connect(""));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{
                  {kWarn, R"(connect(), failed precondition "is_connected() == false")"}}));
    // A node that is already connected refuses to connect again, so everything is closed before
    // Rig is opened by itself.
    ASSERT_TRUE(core->command_close(""));

    // A node that is not active has nothing to read: it is connected as soon as it is opened.
    QTX::veltra::configuration_node_value rig;
    ASSERT_TRUE(core->get_configuration()->get_node("Rig", rig));
    rig.update([](QTX::veltra::configuration_node& n) { n.active = false; });
    EXPECT_TRUE(core->command_connect("Rig"));
    EXPECT_TRUE(core->command_is_connected("Rig"));
    EXPECT_FALSE(core->command_is_reading("Rig"));
    // It counts neither way for the whole configuration, whose children follow it.
    EXPECT_TRUE(core->command_is_connected(""));
    EXPECT_FALSE(core->command_is_reading(""));
    EXPECT_TRUE(core->command_close("Rig"));
}

// The states a refusal is checked in.
enum class source_state { empty, configured, connected, reading, taking };
using source_refusal = manager_test::refusal_case<source_state>;

// Each row holds the state, the Lua call and the exact warning. Rows past the empty state can use
// Rig, Left and Right from the synthetic configuration. Where several conditions fail, the line
// names the first one checked: erase('1x') with nothing configured reports is_id, not
// is_configured. Booleans appear as 0 or 1. An expected text must not contain a closing
// parenthesis directly followed by a quote, which would end the raw string.
const source_refusal kSourceRefusals[] = {
    // The configuration tree.
    {source_state::empty, "manager:erase('')",
     R"(erase(""), failed precondition "is_configured("") == true")"},
    {source_state::empty, "manager:erase('1x')",
     R"(erase("1x"), failed precondition "is_id("1x") == true")"},
    {source_state::configured, "manager:insert('Left', false, '', '')",
     R"(insert("Left", 0, ""), failed precondition "is_configured("Left") == false")"},
    {source_state::empty, "manager:insert('9', true, '', '')",
     R"(insert("9", 1, ""), failed precondition "is_id("9") == true")"},
    {source_state::empty, "manager:insert('Arm', true, '1bad', '')",
     R"(insert("Arm", 1, "1bad"), failed precondition "is_id("1bad") == true")"},
    {source_state::empty, "manager:insert('Arm', true, 'Missing', '')",
     R"(insert("Arm", 1, "Missing"), failed precondition "command_is_configured("Missing") == true")"},
    {source_state::connected, "manager:insert('Arm', false, '', '')",
     R"(insert("Arm", 0, ""), failed precondition "is_connected() == false")"},
    {source_state::empty, "manager:insert_node(nil, false)",
     R"(insert_node(obj, 0), failed precondition "obj != nil")"},
    {source_state::connected,
     "manager:insert_node(copy_usertype(manager:configuration().items[1]), true)",
     R"(insert_node(obj), failed precondition "is_connected() == false")"},
    {source_state::configured, "manager:parent('Left', 'Nobody')",
     R"(parent("Left", "Nobody"), failed precondition "is_configured("Nobody") == true")"},
    {source_state::connected, "manager:parent('Left', 'Right')",
     R"(parent("Left", "Right"), failed precondition "is_connected() == false")"},
    {source_state::connected, "manager:erase('Left')",
     R"(erase("Left"), failed precondition "is_connected() == false")"},
    {source_state::empty, "manager:get_node_ancestor('Chest')",
     R"(get_node_ancestor("Chest"), failed precondition "is_configured("Chest") == true")"},
    {source_state::empty, "manager:get_node_visit_order()",
     R"(get_node_visit_order(), failed precondition "is_configured() == true")"},
    {source_state::configured, "manager:configuration_matches_take()",
     R"(configuration_matches_take(), failed precondition "have_take() == true")"},
    {source_state::configured, "manager:save_configuration('take')",
     R"(save_configuration("take"), failed precondition "is_filename("take") == true")"},
    {source_state::empty, "manager:save_configuration('rig2.json')",
     R"(save_configuration("rig2.json"), failed precondition "is_configured() == true")"},
    {source_state::empty, "manager:load_configuration('missing.json')",
     R"(load_configuration("missing.json"), failed precondition "file_exists("missing.json") == true")"},
    {source_state::connected, "manager:load_configuration('rig.json')",
     R"(load_configuration("rig.json"), failed precondition "is_connected() == false")"},
    {source_state::configured, "manager:set_pose('')",
     R"(set_pose(""), failed precondition "is_reading("") == true")"},
    {source_state::connected, "manager:set_pose_marker('Left')",
     R"(set_pose_marker("Left"), failed precondition "is_reading("Left") == true")"},
    {source_state::taking, "manager:set_pose('')",
     R"(set_pose(""), failed precondition "is_taking() == false")"},
    // Locations and actors.
    {source_state::empty, "manager:location(90, 0, 0, '', '')",
     R"(location(90, 0, 0), failed precondition "-90 < latitude < 90")"},
    {source_state::empty, "manager:save_ractor('take')",
     R"(save_ractor("take"), failed precondition "is_filename("take") == true")"},
    {source_state::empty, "manager:load_ractor('missing.json')",
     R"(load_ractor("missing.json"), failed precondition "file_exists("missing.json") == true")"},
    {source_state::connected, "manager:load_location('rig.json')",
     R"(load_location("rig.json"), failed precondition "is_connected() == false")"},
    {source_state::connected, "manager:load_ractor('rig.json')",
     R"(load_ractor("rig.json"), failed precondition "is_connected() == false")"},
    // Sources.
    {source_state::empty, "manager:connect('')",
     R"(connect(), failed precondition "is_configured() == true")"},
    {source_state::empty, "manager:connect('Left')",
     R"(connect("Left"), failed precondition "is_configured("Left") == true")"},
    {source_state::connected, "manager:connect('Left')",
     R"(connect("Left"), failed precondition "is_connected("Left") == false")"},
    {source_state::empty, "manager:start('')",
     R"(start(""), failed precondition "is_connected("") == true")"},
    {source_state::reading, "manager:start('Left')",
     R"(start("Left"), failed precondition "is_reading("Left") == false")"},
    {source_state::connected, "manager:stop('Left')",
     R"(stop("Left"), failed precondition "is_reading("Left") == true")"},
    {source_state::taking, "manager:stop('')",
     R"(stop(""), failed precondition "is_taking() == false")"},
    {source_state::taking, "manager:close('Left')",
     R"(close("Left"), failed precondition "is_taking() == false")"},
};

class refusal_lines : public source_commands,
                      public ::testing::WithParamInterface<source_refusal> {};

// The states build on each other, so the setup falls through a chain of conditions: taking loads,
// connects, starts and then begins a take, while connected stops after the second step.
TEST_P(refusal_lines, name_the_call_and_the_first_failed_condition) {
    const source_refusal& r = GetParam();
    if (r.in != source_state::empty) {
        load_synthetic();
    }
    if (r.in == source_state::connected || r.in == source_state::reading ||
        r.in == source_state::taking) {
        ASSERT_TRUE(core->command_connect(""));
    }
    if (r.in == source_state::reading || r.in == source_state::taking) {
        ASSERT_TRUE(core->command_start(""));
    }
    if (r.in == source_state::taking) {
        ASSERT_TRUE(core->get_shared_data()->start_take("refused", ""));
        ASSERT_TRUE(core->command_is_taking());
    }
    // Discards what the setup logged, so that the comparison below sees the refused call alone.
    capture->take();
    // A refused call may answer false, nil, an empty string or an empty table or userdata,
    // depending on the command. The chunk folds these into one boolean, so erase('') answering
    // false prints "true". The type is tested before the length operator, which would raise an
    // error on a number or on true.
    const reply result = run("local r = " + std::string(r.chunk) +
                             " return r == false or r == nil or r == '' or "
                             "((type(r) == 'table' or type(r) == 'userdata') and #r == 0)");
    EXPECT_EQ(result.text, "true\n") << result.text;
    // Compares the whole capture, so an extra line fails the test just as a missing or different
    // one does.
    EXPECT_EQ(capture->take(), (std::vector<line>{{kWarn, r.line}}));
    // Stop and close are refused while a take runs, as the table's taking rows show, so the take
    // is ended before the fixture is torn down.
    if (r.in == source_state::taking) {
        EXPECT_TRUE(core->get_shared_data()->stop_take());
    }
}

// Runs the test once per row, so a new refusal needs only a new row in the table.
INSTANTIATE_TEST_SUITE_P(commands, refusal_lines, ::testing::ValuesIn(kSourceRefusals));

} // namespace
