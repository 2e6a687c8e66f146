#include "configuration/configuration.hpp"
#include "devices/bus/bus_simulator.hpp"
#include "devices/bus/ftd2xx_backend.hpp"
#include "devices/serial/serial.hpp"
#include "devices/serial/serial_enumerate.hpp"
#include "devices/serial/serial_simulator.hpp"
#include "manager_fixture.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/remote_unit_emulator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <limits>

namespace {

using manager_test::manager_fixture;
using line = config_test::log_capture::line;
using config_test::kError;
using config_test::kInfo;
using config_test::kWarn;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;
using QTX::veltra::lua_configuration_node;
using remote_unit_test::emulator_options;
using remote_unit_test::remote_unit_emulator;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
namespace sim = QTX::usb::sim;
namespace d2xx = QTX::usb::d2xx;
using namespace std::chrono_literals;

// Read only when the use_remote_bus setting holds no number. SetUp and TearDown both unset it, so
// neither the shell that runs the tests nor an earlier test decides whether units are asked.
constexpr const char* kRemoteSwitch = "VELTRA_ENABLE_REMOTE_BUS";
// The skeleton another unit reports (a unit's tree is three levels deep at least).
constexpr const char* kUnitTree = R"({"type": "node", "items": [{"type": "node", "id": "Hips"}, )"
                                  R"({"type": "node", "id": "Spine", "parent_id": "Hips"}, )"
                                  R"({"type": "node", "id": "Head", "parent_id": "Spine"}]})";

// What one enumerated device shows.
struct device {
    std::string id;
    std::string source;
    // True for a controller (the suit's "Bus", the remote "unit7"), false for the nodes behind it
    // and for single sensors.
    bool bus;
    // Compares all three members; the vector comparisons in the tests rest on it.
    bool operator==(const device&) const = default;
};

// GoogleTest finds this by its name and argument type, so a failed comparison prints the devices
// readably rather than as raw bytes.
void PrintTo(const device& d, std::ostream* out) {
    *out << "{" << d.id << ", " << d.source << ", " << d.bus << "}";
}

// A manager whose devices are the stand-ins alone: no bus controller until a test loads the
// simulated one, and a device folder of its own in place of /dev for serial sensors.
class device_commands : public manager_fixture {
protected:
    // The base fixture goes first, since the folder below is made under its root. The backend in
    // use is saved before it is replaced; in the other order TearDown would restore "none".
    void SetUp() override {
        manager_fixture::SetUp();
        saved_backend = d2xx::current_backend_kind();
        d2xx::select_backend(d2xx::backend_kind::none);
        // The simulator is reached through a global accessor, so nodes loaded by an earlier test
        // are cleared here.
        sim::simulator().reset();
        devices = root / "dev";
        fs::create_directories(devices);
        QTX::usb::set_device_directory(devices.string());
        ::unsetenv(kRemoteSwitch);
    }
    void TearDown() override {
        unit.reset();
        sensor.reset();
        QTX::usb::set_device_directory("/dev");
        // SetUp emptied the simulator; loading the suit again leaves it populated for whatever
        // runs next in this process.
        sim::simulator().load_demonstration_suit();
        d2xx::select_backend(saved_backend);
        ::unsetenv(kRemoteSwitch);
        manager_fixture::TearDown();
    }

    QTX::veltra::shared_data& hub() { return *core->get_shared_data(); }

    // The simulated bus controller with its six nodes.
    void load_suit() {
        // Both steps are needed, because SetUp selected no backend and also emptied the simulator.
        d2xx::select_backend(d2xx::backend_kind::sim);
        sim::simulator().load_demonstration_suit();
    }
    // One serial sensor named "wrist" on ttyUSB0.
    void plug_sensor() {
        QTX::usb::test::device_script script;
        script.identification = QTX::usb::ConnectResponseIMU;
        std::string name_field("imuwrist");
        name_field.resize(16, '\0');
        script.record = QTX::usb::test::make_record(name_field, std::vector<float>(25, 1.0f), {});
        sensor = std::make_unique<QTX::usb::test::serial_simulator>(script);
        // The link's name is what enumeration sees in the device folder; it leads to the path the
        // simulator listens on.
        fs::create_symlink(sensor->path(), devices / "ttyUSB0");
    }
    // Another unit, "unit7", known to the host table at 127.0.0.1 on a port of its own.
    void start_unit(emulator_options options = {}) {
        // The hub and the tree document are set here whatever the caller passed; other options are
        // kept. They must be set before the options are moved into the emulator.
        options.hub = core->get_shared_data();
        options.tree_document = kUnitTree;
        unit = std::make_unique<remote_unit_emulator>(std::move(options));
        QTX::zeroconf::ip::service_info entry;
        entry.hostname = "unit7";
        // The port is known only once the emulator exists, so the host entry is filled in after it
        // is built. The entry is what ties the name "unit7" to the local address.
        entry.port = unit->port();
        entry.address = boost::asio::ip::make_address_v4("127.0.0.1");
        hub().insert_host_address(entry.address, entry);
    }
    // Needs start_unit first, as it reads the port from the running emulator.
    std::string unit_source() const { return "bus://unit7:port=" + std::to_string(unit->port()); }

    // Reduces a list to comparable devices in the order given. A null list and an empty one both
    // come back as an empty vector, so tests that care about nil ask through Lua instead.
    std::vector<device> enumerate(const std::string& name) {
        std::vector<device> found;
        if (const auto list = core->command_enumerate(name)) {
            for (const lua_configuration_node& node : list->items) {
                found.push_back({node.get_id(), node.get_source(), node.get_bus()});
            }
        }
        return found;
    }
    // The enumerated devices of a kind, entered into the configuration.
    void configure(const std::string& kind) {
        // An ASSERT that fails in this helper ends the helper only; the test that called it
        // carries on with the failure recorded.
        const auto list = core->command_enumerate(kind);
        ASSERT_NE(list, nullptr) << kind;
        // Inserted in the order enumerated, so a controller enters the configuration before the
        // nodes that belong to it.
        for (const lua_configuration_node& node : list->items) {
            ASSERT_NE(core->command_insert_node(&node, true), nullptr) << node.get_id();
        }
        // Drops what these inserts logged, so that a test can compare the next lines exactly.
        capture->take();
    }
    // Gives a configured node calibration values (nothing a script can set one by one).
    void calibrate(const std::string& id, double first) {
        // Fills the values with a rising series so that each position can be told apart: with
        // first = 1.5, index 0 holds 1.5 and index 6 holds 7.5. The node is a local copy, so
        // nothing changes in the configuration until set is called.
        configuration_node_value value;
        ASSERT_TRUE(core->get_configuration()->get_node(id, value)) << id;
        configuration_node node = value.get();
        for (std::size_t i = 0; i < node.calibrate.size(); ++i) {
            node.calibrate[i] = first + static_cast<double>(i);
        }
        value.set(node);
    }
    // Replaces one value and keeps the others, so it is called after calibrate has filled them.
    // The index is not checked against the size.
    void set_calibration(const std::string& id, std::size_t index, double v) {
        configuration_node_value value;
        ASSERT_TRUE(core->get_configuration()->get_node(id, value)) << id;
        configuration_node node = value.get();
        node.calibrate[index] = v;
        value.set(node);
    }
    void load_synthetic_plugin() {
        fs::create_directories(data / "plugin");
        // copy_file throws when the target already exists, so this can run once per data folder.
        fs::copy_file(fs::path(VELTRA_TEST_PLUGIN_DIR) / "source_synthetic.so",
                      data / "plugin" / "source_synthetic.so");
        ASSERT_TRUE(hub().load_plugin("source_synthetic"));
        capture->take();
    }

    // Takes copies of the six memories, so a snapshot stays as it was while the devices are
    // written. Position i is bus id i, which is the node named with i + 1: index 2 is Node03. The
    // suit must be loaded, since the node found is dereferenced unchecked.
    static std::vector<imu_eeprom_t> suit_memories() {
        std::vector<imu_eeprom_t> records;
        for (std::uint8_t id = 0; id < 6; ++id) {
            records.push_back(sim::simulator().controller(0).find_node(id)->eeprom);
        }
        return records;
    }
    // Compares raw bytes rather than fields, so a change anywhere in the record shows, and a NaN
    // equals its own copy.
    static bool same(const imu_eeprom_t& a, const imu_eeprom_t& b) {
        return std::memcmp(&a, &b, sizeof(a)) == 0;
    }

    d2xx::backend_kind saved_backend = d2xx::backend_kind::none;
    fs::path devices;
    std::unique_ptr<QTX::usb::test::serial_simulator> sensor;
    std::unique_ptr<remote_unit_emulator> unit;
};

// A function despite its constant-like name, because the port differs from run to run. Only the
// controller's source carries the port; its nodes are addressed by the unit's name alone.
const std::vector<device> kUnitDevices(const std::string& unit_source) {
    return {{"unit7", unit_source, true},
            {"Node01", "bus://unit7/Node01", false},
            {"Node02", "bus://unit7/Node02", false}};
}

const std::vector<device> kSuitDevices = {
    {"Bus", "serial://Bus", true},
    {"Node01", "serial://Bus/Node01", false},
    {"Node02", "serial://Bus/Node02", false},
    {"Node03", "serial://Bus/Node03", false},
    {"Node04", "serial://Bus/Node04", false},
    {"Node05", "serial://Bus/Node05", false},
    {"Node06", "serial://Bus/Node06", false},
};

const device kSensor = {"Ortavo", "usb://wrist", false};

TEST_F(device_commands, enumeration_finds_every_stand_in_in_the_order_of_the_kinds) {
    load_suit();
    plug_sensor();
    start_unit();
    load_synthetic_plugin();
    // Set explicitly, so that the unit is asked whatever the environment says.
    hub().write_system_nvp("use_remote_bus", "1");

    // The expected order is remote units, the serial bus, USB sensors, then plug-ins.
    std::vector<device> expected = kUnitDevices(unit_source());
    expected.insert(expected.end(), kSuitDevices.begin(), kSuitDevices.end());
    expected.push_back(kSensor);
    expected.push_back({"Synthetic", "synthetic://synthetic", false});
    EXPECT_EQ(enumerate(""), expected);

    // By name, one built-in kind at a time; plug-ins and takes are never enumerated by name.
    EXPECT_EQ(enumerate("bus"), kUnitDevices(unit_source()));
    EXPECT_EQ(enumerate("serial"), kSuitDevices);
    EXPECT_EQ(enumerate("usb"), std::vector<device>{kSensor});
    EXPECT_THAT(enumerate("file"), IsEmpty());
    EXPECT_THAT(enumerate("synthetic"), IsEmpty());
    EXPECT_THAT(capture->take(), IsEmpty());

    // The unit's controller carries the tree document the unit reported; the entries are
    // private nodes, not part of the configuration.
    const auto list = core->command_enumerate("bus");
    // The first entry is the controller and the next its first node; only the controller may carry
    // a tree document.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->items[0].tree_doc, kUnitTree);
    EXPECT_TRUE(list->items[1].tree_doc.empty());
    EXPECT_FALSE(core->command_is_configured("unit7"));
    // Lua counts from 1, so items[1] here is the entry C++ calls items[0].
    EXPECT_EQ(run("local l = manager:enumerate('usb') return #l.items, l.items[1].source").text,
              "1\nusb://wrist\n");
}

// The helper cannot tell nil from an empty list, so the Lua calls check that a script gets nil.
TEST_F(device_commands, enumeration_of_nothing_is_nil) {
    EXPECT_THAT(enumerate(""), IsEmpty());
    EXPECT_EQ(run("return manager:enumerate('')").text, "nil\n");
    EXPECT_EQ(run("return manager:enumerate('serial')").text, "nil\n");
}

TEST_F(device_commands, the_setting_or_else_the_environment_decides_about_other_units) {
    start_unit();
    // A numeric setting wins over the variable: "0" with "1" asks nobody, "1" with "0" asks. With
    // "x" the variable decides, and there an unset or empty one still means the units are asked;
    // of the values tried, only "0" stops it.
    const struct {
        const char* setting; // "x" reads as no number: the environment decides
        const char* variable;
        bool asked;
    } cases[] = {
        {"0", nullptr, false}, {"0", "1", false},    {"1", "0", true}, {"x", "0", false},
        {"x", "1", true},      {"x", nullptr, true}, {"x", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + (c.variable ? c.variable : "unset"));
        hub().write_system_nvp("use_remote_bus", c.setting);
        if (c.variable != nullptr) {
            ::setenv(kRemoteSwitch, c.variable, 1);
        } else {
            ::unsetenv(kRemoteSwitch);
        }
        EXPECT_EQ(enumerate(""), c.asked ? kUnitDevices(unit_source()) : std::vector<device>{});
    }
}

TEST_F(device_commands, a_tree_document_that_does_not_parse_is_dropped_with_one_line) {
    load_suit();
    // The JSON ends inside its array, so it cannot be parsed. The setting below names this file as
    // the suit's tree document.
    write("default/definition.json", "{\"type\": \"node\", \"items\": [");
    hub().write_system_nvp("kavrel_definition", "default/definition.json");
    auto list = core->command_enumerate("serial");
    ASSERT_NE(list, nullptr);
    // The bad document costs only itself: the controller and its six nodes are still listed.
    ASSERT_EQ(list->items.size(), kSuitDevices.size());
    EXPECT_TRUE(list->items[0].tree_doc.empty());
    EXPECT_EQ(
        capture->take(),
        (std::vector<line>{{kError, "invalid configuration tree document reported by device"}}));

    // The same file now holds valid JSON. The setting is not written again, so the new text shows
    // that the next enumeration reads the file afresh, and it is handed on unchanged.
    const std::string document = R"({"type": "node", "items": [{"type": "node", "id": "Hips"}]})";
    write("default/definition.json", document);
    list = core->command_enumerate("serial");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->items[0].tree_doc, document);
    EXPECT_TRUE(list->items[1].tree_doc.empty());
    EXPECT_THAT(capture->take(), IsEmpty());
}

TEST_F(device_commands, stored_settings_replace_a_nodes_filter_settings) {
    // Works on a copy, so the template shared by the tests is not touched.
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
    ASSERT_TRUE(core->command_open_database("user.db"));
    // Gives the node values that differ from the stored row, so that the 0.5 and 0.01 read later
    // can only have come from the database.
    ASSERT_EQ(run("local n = manager:insert('Arm', false, '', '') n.gain = 0.9 n.time_step = 0.02 "
                  "return n.gain")
                  .text,
              "0.9\n");
    capture->take();
    EXPECT_TRUE(core->command_get_settings("Arm"));
    // The template's default row.
    EXPECT_EQ(run("local n = manager:configuration().items[1] return n.gain, n.time_step").text,
              "0.5\n0.01\n");
    EXPECT_THAT(capture->take(), IsEmpty());
}

TEST_F(device_commands, a_node_writes_its_calibration_into_its_own_bus_device) {
    load_suit();
    configure("serial");
    const auto before = suit_memories();

    // A node without calibration values leaves every device memory as it was.
    EXPECT_TRUE(core->command_write_configuration("Node03"));
    // Having nothing to write still counts as success and logs the same line as a real write; only
    // the memory comparison below tells the two apart.
    EXPECT_EQ(capture->take(),
              (std::vector<line>{
                  {kInfo, R"(wrote configuration to device memory for Node id, "Node03")"}}));
    auto after = suit_memories();
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_TRUE(same(before[i], after[i])) << i;
    }

    calibrate("Node03", 1.5);
    // The other nodes' calibrations are not written with it.
    calibrate("Node05", 7.5);
    EXPECT_TRUE(core->command_write_configuration("Node03"));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{
                  {kInfo, R"(wrote configuration to device memory for Node id, "Node03")"}}));
    after = suit_memories();
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Exactly one memory may differ, the one at index 2, which is Node03. Node05 at index 4
        // has new values in the configuration but must be unchanged on the device.
        EXPECT_EQ(same(before[i], after[i]), i != 2) << i;
    }
    // The magnetometer starts at calibration index 6: 1.5 + 6 = 7.5.
    EXPECT_FLOAT_EQ(after[2].calibrate_magnetometer[0], 7.5f);
}

// A calibration value that the device's 32-bit floats cannot hold is refused before any device
// is touched, naming the node and the value; the largest float is still written.
TEST_F(device_commands, a_calibration_beyond_float_range_writes_nothing) {
    load_suit();
    configure("serial");
    const auto before = suit_memories();
    // Held as a double, so the cases can go just past what a float can store.
    const double largest = std::numeric_limits<float>::max();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1e39, "1e+39"},
        {-1e39, "-1e+39"},
        // Beyond the largest float by more than half a step: stored, it rounds to infinity.
        {largest * (1 + 1e-7), "3.40282e+38"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Refills the series each round, so the value at index 0 is the only one out of range.
        calibrate("Node01", 1.5);
        set_calibration("Node01", 0, c.value);
        EXPECT_FALSE(core->command_write_configuration("Node01"));
        EXPECT_EQ(capture->take(),
                  (std::vector<line>{{kError, std::string("calibration value ") + c.text +
                                                  R"( for Node id, "Node01" is beyond the )"
                                                  "device's float range, not writing"}}));
        // One earlier snapshot serves all the rounds, because a refused write must leave all six
        // memories alone, including those of the other nodes.
        const auto after = suit_memories();
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_TRUE(same(before[i], after[i])) << i;
        }
    }

    set_calibration("Node01", 0, largest);
    EXPECT_TRUE(core->command_write_configuration("Node01"));
    const auto memories = suit_memories();
    const auto& written = memories[0].calibrate_accelerometer;
    // Looks for the value at the start of whichever accelerometer block took it, without fixing
    // which one.
    EXPECT_TRUE(std::any_of(std::begin(written), std::end(written), [](const auto& block) {
        return block[0] == std::numeric_limits<float>::max();
    }));
}

TEST_F(device_commands, a_serial_sensor_node_writes_its_device) {
    plug_sensor();
    configure("usb");
    calibrate("Ortavo", 2);
    EXPECT_TRUE(core->command_write_configuration("Ortavo"));
    // The record reaches the simulator separately from the command's return, so it is waited for
    // before it is read; the ASSERT keeps the lines below from reading a record that never came.
    ASSERT_TRUE(sensor->wait_records(1, 10s));
    // The 2 g block and the magnetometer's.
    EXPECT_FLOAT_EQ(QTX::usb::test::record_float(sensor->record(), 0), 2.0f);
    // Float 12 of the record comes from calibration index 6: 2 + 6 = 8.
    EXPECT_FLOAT_EQ(QTX::usb::test::record_float(sensor->record(), 12), 8.0f);
    EXPECT_EQ(capture->take(),
              (std::vector<line>{
                  {kInfo, R"(wrote configuration to device memory for Node id, "Ortavo")"}}));
}

TEST_F(device_commands, device_writes_that_cannot_happen_say_why) {
    start_unit();
    hub().write_system_nvp("use_remote_bus", "1");
    configure("bus");
    for (const char* id : {"Odd", "Lost", "Gone", "Take"}) {
        // Inserted with an empty source; the unusable ones are put in directly below.
        ASSERT_NE(core->command_insert(id, false, "", ""), nullptr);
    }
    {
        configuration_node_value value;
        const QTX::veltra::configuration_node sources[] = {
            {"Odd", "Odd", "nonsense"},
            {"Lost", "Lost", "serial://Bus/N0"},
            {"Gone", "Gone", "usb://ankle"},
            {"Take", "Take", "file://take.vTake"},
        };
        for (const auto& wanted : sources) {
            ASSERT_TRUE(core->get_configuration()->get_node(wanted.id, value));
            auto node = value.get();
            // Only the source is taken from the table; the rest of the configured node stays as
            // the insert made it.
            node.source = wanted.source;
            value.set(node);
        }
    }
    capture->take();

    const struct {
        const char* id;
        // Left empty where the command must refuse without a word, as it does for takes and for
        // another unit's nodes.
        std::vector<line> lines;
    } cases[] = {
        {"Odd", {{kError, R"(invalid source "nonsense" for Node id, "Odd")"}}},
        {"Lost", {{kError, R"(source is not available "serial://Bus/N0" for Node id, "Lost")"}}},
        {"Gone", {{kError, R"(failed to connect to source "usb://ankle" for Node id, "Gone")"}}},
        // Takes have no device memory.
        {"Take", {}},
        // Another unit keeps its nodes' memories to itself; a child asks through its unit.
        {"unit7", {}},
        {"Node01", {}},
    };
    for (const auto& c : cases) {
        // The result is false in the silent cases too. "Lost" fails because this test loads no bus
        // controller, "Gone" because no sensor was plugged in.
        EXPECT_FALSE(core->command_write_configuration(c.id)) << c.id;
        EXPECT_EQ(capture->take(), c.lines) << c.id;
    }
}

TEST_F(device_commands, shutdown_asks_the_unit_where_its_address_points) {
    start_unit();
    hub().write_system_nvp("use_remote_bus", "1");
    configure("bus");
    EXPECT_TRUE(core->command_shutdown("unit7"));
    // Checks that the request arrived at the emulator, not merely that the command reported
    // success.
    EXPECT_TRUE(unit->wait_for_command("shutdown", 10s));

    // Anything but another unit is not asked, and says nothing.
    ASSERT_NE(core->command_insert("Local", false, "", ""), nullptr);
    capture->take();
    EXPECT_FALSE(core->command_shutdown("Local"));
    EXPECT_THAT(capture->take(), IsEmpty());

    // A unit that answers with an error.
    emulator_options refusing;
    refusing.error_on = {{"shutdown", "busy"}};
    // These options are a new set that replaces those from start_unit, so the hub has to be given
    // again.
    refusing.hub = core->get_shared_data();
    unit->set_options(refusing);
    EXPECT_FALSE(core->command_shutdown("unit7"));
}

// The preconditions of the device commands, checked in order; the first that fails refuses.
enum class device_state { empty, configured, partly_connected, connected };
using device_refusal = manager_test::refusal_case<device_state>;

// Each row gives the state to set up, the Lua call and the exact warning. Shutdown shows the
// order: '1x' fails as an id before the configuration is looked at, while 'Rig' passes as an id
// and fails as not configured. With everything connected "is_connected() == false" fails first;
// with only a part connected that one holds, and "connected() == nil" is what fails.
const device_refusal kDeviceRefusals[] = {
    {device_state::connected, "manager:enumerate('')",
     R"(enumerate(""), failed precondition "is_connected() == false")"},
    {device_state::connected, "manager:enumerate('serial')",
     R"(enumerate("serial"), failed precondition "is_connected() == false")"},
    {device_state::partly_connected, "manager:enumerate('usb')",
     R"(enumerate("usb"), failed precondition "connected() == nil")"},
    {device_state::empty, "manager:get_settings('Left')",
     R"(get_settings("Left"), failed precondition "is_configured("Left") == true")"},
    {device_state::connected, "manager:get_settings('Left')",
     R"(get_settings("Left"), failed precondition "is_connected("Left") == false")"},
    {device_state::empty, "manager:write_configuration('Left')",
     R"(write_configuration("Left"), failed precondition "is_configured("Left") == true")"},
    {device_state::connected, "manager:write_configuration('Rig')",
     R"(write_configuration("Rig"), failed precondition "is_connected("Rig") == false")"},
    {device_state::empty, "manager:shutdown('1x')",
     R"(shutdown("1x"), failed precondition "is_id("1x") == true")"},
    {device_state::empty, "manager:shutdown('')",
     R"(shutdown(""), failed precondition "is_id("") == true")"},
    {device_state::empty, "manager:shutdown('Rig')",
     R"(shutdown("Rig"), failed precondition "is_configured("Rig") == true")"},
    {device_state::connected, "manager:shutdown('Rig')",
     R"(shutdown("Rig"), failed precondition "is_connected() == false")"},
    {device_state::partly_connected, "manager:shutdown('Solo')",
     R"(shutdown("Solo"), failed precondition "connected() == nil")"},
};

// A synthetic bus of two nodes, and a node of its own that never connects.
constexpr const char* kRig = R"({"type": "node", "id": "default", "items": [
    {"type": "node", "id": "Rig", "source": "synthetic://rig:nodes=2", "bus": true},
    {"type": "node", "id": "Left", "source": "synthetic://rig/1", "parent": "Rig"},
    {"type": "node", "id": "Right", "source": "synthetic://rig/2", "parent": "Rig"}]})";
// Solo's take does not exist, so Rig can be connected while the configuration as a whole is not.
constexpr const char* kRigAndSolo = R"({"type": "node", "id": "default", "items": [
    {"type": "node", "id": "Rig", "source": "synthetic://rig:nodes=2", "bus": true},
    {"type": "node", "id": "Left", "source": "synthetic://rig/1", "parent": "Rig"},
    {"type": "node", "id": "Solo", "source": "file://missing.vTake"}]})";

class device_refusals : public device_commands,
                        public ::testing::WithParamInterface<device_refusal> {};

TEST_P(device_refusals, name_the_call_and_the_first_failed_condition) {
    const device_refusal& r = GetParam();
    // The plug-in must be loaded before the configuration is connected, since its synthetic
    // sources come from there. The empty state skips both.
    if (r.in != device_state::empty) {
        load_synthetic_plugin();
        write("rig.json", r.in == device_state::partly_connected ? kRigAndSolo : kRig);
        ASSERT_TRUE(core->command_load_configuration("rig.json"));
    }
    if (r.in == device_state::connected || r.in == device_state::partly_connected) {
        ASSERT_TRUE(core->command_connect("Rig"));
        // Confirms the state before the call: with an empty id the question covers the whole
        // configuration, so it is true with Rig alone and false once Solo is present. Without this
        // a row could pass for the wrong reason.
        ASSERT_EQ(core->command_is_connected(""), r.in == device_state::connected);
    }
    capture->take();
    // A refused enumerate gives nil and the other commands give false; the chunk folds both into
    // true, so one check fits all the rows.
    const reply result =
        run("local r = " + std::string(r.chunk) + " return r == false or r == nil");
    EXPECT_EQ(result.text, "true\n") << result.text;
    // Compares the full list, so a second warning from a later condition would fail the test as
    // well.
    EXPECT_EQ(capture->take(), (std::vector<line>{{kWarn, r.line}}));
    if (r.in == device_state::connected || r.in == device_state::partly_connected) {
        // Disconnects before the fixture is torn down, and shows that the refused call left the
        // connection usable.
        EXPECT_TRUE(core->command_close(""));
    }
}

INSTANTIATE_TEST_SUITE_P(commands, device_refusals, ::testing::ValuesIn(kDeviceRefusals));

} // namespace
