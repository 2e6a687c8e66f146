/*
 * Checks the USB source on two levels. The plain tests call the name parsers and the per-version
 * calculations directly, on a source with no device, where the version is set by hand. The fixture
 * tests put a simulated serial device behind a link in a temporary folder, so that the source
 * opens it by option name as it would a real port. There the order matters: plug first, connect
 * next, and only then start reading, or read or write the calibration, since the version used
 * comes from the header the device sends on connecting.
 */
#include "devices/serial/serial_enumerate.hpp"
#include "devices/serial/serial_simulator.hpp"
#include "sources/source_test_support.hpp"
#include "sources/usb/source_usb.hpp"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace QTX::veltra::source {
// Sets the stored version directly, so a calculation that depends on it can be run for many
// versions without a simulated device for each. On a connected source the next connect may replace
// the value.
struct usb_test_access {
    static void set_version(usb& source, std::uint64_t version) {
        source.hardware_version_ = version;
    }
};
} // namespace QTX::veltra::source

namespace {

using namespace source_test;
using namespace std::chrono_literals;
using QTX::usb::test::device_script;
using QTX::usb::test::make_record;
using QTX::usb::test::pack_words;
using QTX::usb::test::record_float;
using QTX::usb::test::serial_simulator;
using QTX::veltra::configuration_node;
using QTX::veltra::source::usb;
using QTX::veltra::source::usb_test_access;

TEST(SourceUsb, PortFromOptionNames) {
    struct port_case {
        std::unordered_map<std::string, int> options;
        int port;
    };
    // Each case has at most one option, because the order of an unordered_map is unspecified and
    // the loop below stops at the first name accepted. Two valid names in one case would make the
    // expected port depend on hashing.
    const port_case cases[] = {
        {{{"ttyUSB3", 1}}, 3},
        {{{"COM7", 1}}, 7},
        {{{"cu.serial-2", 1}}, 2},
        {{{"cu.SLAB_USBtoUART4", 1}}, 4},
        {{{"5", 1}}, 5},
        {{{"ttyusb12", 1}}, 12},
        {{{"ttyUSB3", 0}}, -1}, // an option switched off is skipped
        {{}, -1},
        {{{"loop", 1}}, -1},
        {{{"ttyUSB99999999999", 1}}, -1}, // overflows: no port
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        int port = -1;
        for (const auto& [name, value] : c.options) {
            if (value != 0 && QTX::veltra::source::parse_port_option(name, port)) {
                break;
            }
        }
        EXPECT_EQ(port, c.port);
    }
    // A name with more after its number gives the number but lets a later option decide.
    int port = -1;
    // The port is written even though the result is false, so a caller can't take false to mean
    // that the argument is untouched.
    EXPECT_FALSE(QTX::veltra::source::parse_port_option("COM7x", port));
    EXPECT_EQ(port, 7);
}

TEST(SourceUsb, DeviceNameHelpers) {
    struct name_case {
        std::string name;
        bool accel;
        std::uint64_t version;
    };
    // The accepted form is nine characters with a dash at index 3, and the character after the
    // dash picks the version: 1, 2, 3 and 4 give 10, 11, 12 and 16, while 9 and X fall back to 8.
    // A name of another length or without the dash gives 0. Both accelerometer names have a 1 just
    // before the dash; "AB1-1CDE" has it too but is one character short, so it is refused.
    const name_case cases[] = {
        {"AB1-1CDEF", true, 10}, {"ABC-2CDEF", false, 11}, {"ABC-3CDEF", false, 12},
        {"A01-4CDEF", true, 16}, {"ABC-9CDEF", false, 8},  {"ABC-XCDEF", false, 8},
        {"ABC3CDEFG", false, 0}, {"AB1-1CDE", false, 0},   {"AB1-1CDEFG", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QTX::veltra::source::is_accel_node(c.name), c.accel);
        EXPECT_EQ(QTX::veltra::source::parse_version(c.name), c.version);
    }
}

TEST(SourceUsb, RangeAndPeriodByVersion) {
    struct step_case {
        std::uint64_t version;
        double requested;
        double step;
    };
    // On version 9 the rate is cut down to a multiple of ten: 0.013 s is about 76.9 per second,
    // which becomes 70, and 0.0088 s is about 113.6, which becomes 110. Requests too slow (0.05,
    // or 20 per second), too fast (120 per second) or NaN give 0.01. Versions 10 and 16 answer
    // 0.01001 whatever these cases request.
    const step_case steps[] = {
        {9, 0.0125, 0.0125},     {9, 0.013, 1.0 / 70},   {9, 0.05, 0.01},       {9, 0.02, 0.02},
        {9, 0.0095, 0.01},       {9, 0.0088, 1.0 / 110}, {9, 1.0 / 120, 0.01},  {9, NAN, 0.01},
        {6, 1.0 / 60, 1.0 / 60}, {10, 0.02, 0.01001},    {16, 0.0125, 0.01001},
    };
    for (const auto& c : steps) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.requested);
        usb source(nullptr);
        usb_test_access::set_version(source, c.version);
        EXPECT_DOUBLE_EQ(source.compute_time_step(c.requested), c.step);
    }
    struct range_case {
        std::uint64_t version;
        double requested;
        double range;
    };
    // The range granted depends on the version: a request for 4 becomes 6 on version 12 but 8 on
    // version 16. A request below the smallest range, such as 1, gives 2, and so does NaN.
    const range_case ranges[] = {{12, 2, 2}, {12, 4, 6}, {16, 4, 8}, {16, 1, 2}, {0, NAN, 2}};
    for (const auto& c : ranges) {
        usb source(nullptr);
        usb_test_access::set_version(source, c.version);
        EXPECT_EQ(source.compute_gselect(c.requested), c.range) << c.version << " " << c.requested;
    }
    usb source(nullptr);
    // The requested mask is not passed through: asking for bit 0 still gives 0x7000, the same bits
    // a streamed sample carries in its flags.
    EXPECT_EQ(source.compute_channel_mask(0x1), 0x7000);
    EXPECT_EQ(source.get_plugin_name(), "usb");
    EXPECT_TRUE(source.is_realtime_source());
    EXPECT_FALSE(source.is_bus_source());
}

TEST(SourceUsb, StartByteByVersionAndPeriod) {
    struct byte_case {
        std::uint64_t version;
        double period;
        unsigned byte;
    };
    // The same period needs a different byte on different versions: 0.0095 gives 1 on version 6,
    // 26 on version 3 and 5 on version 9. Periods outside the useful span settle on one value per
    // version, as 0.0088 and 0.5 both give 16 on version 3. Versions 12 and 16 give 0 here.
    const byte_case cases[] = {
        {6, 0.015, 93},   {6, 0.0095, 1}, {6, 0.0005, 1}, {6, 0.0088, 1},    {3, 0.0088, 16},
        {3, 0.0095, 26},  {3, 0.02, 130}, {3, 0.5, 16},   {7, 1.0 / 80, 61}, {7, 0.1, 7},
        {8, 0.0167, 244}, {9, 0.011, 31}, {9, 0.0095, 5}, {12, 0.015, 0},    {16, 0.02, 0},
    };
    for (const auto& c : cases) {
        usb source(nullptr);
        usb_test_access::set_version(source, c.version);
        EXPECT_EQ(source.rate_byte(c.period), c.byte) << c.version << " " << c.period;
    }
}

// A simulated sensor reached the way an address names it: usb://<name>:ttyUSB<n>, with the
// serial device folder pointed at a folder holding that name for the simulator's terminal.
class SourceUsbDevice : public testing::Test {
protected:
    // The device folder is a setting shared by the whole process. It is saved before the assertion
    // because TearDown runs even when SetUp fails, and would otherwise restore an empty string.
    void SetUp() override {
        saved_directory_ = QTX::usb::device_directory();
        ASSERT_FALSE(folder_.path().empty());
        QTX::usb::set_device_directory(folder_.path().string());
    }
    void TearDown() override { QTX::usb::set_device_directory(saved_directory_); }

    // Starts a simulator and points ttyUSB3 at its terminal. The caller must keep the returned
    // object alive while the source uses the port. Plugging again moves the name to the new
    // device.
    std::unique_ptr<serial_simulator> plug(device_script script) {
        auto device = std::make_unique<serial_simulator>(std::move(script));
        std::error_code ec;
        // The old link has to go first, since create_symlink throws when the name exists. The
        // error code keeps a failed removal from throwing here.
        fs::remove(folder_.path() / "ttyUSB3", ec);
        fs::create_symlink(device->path(), folder_.path() / "ttyUSB3");
        return device;
    }

    static std::string name_field(const std::string& text) {
        std::string field = text;
        // Pads with zero bytes to the fixed 16-byte field; a longer name would be cut.
        field.resize(16, '\0');
        return field;
    }

    // Fills the 25 floats of a configuration with distinct values, so a block copied to the wrong
    // place shows. Steps of one half are exact in float: counting(1) holds 1 at index 0, 10 at
    // index 18 and 13 at index 24.
    static std::vector<float> counting(float first) {
        std::vector<float> values(25);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = first + static_cast<float>(i) * 0.5f;
        }
        return values;
    }

    hub_test::temp_folder folder_;
    std::string saved_directory_;
    const std::unordered_map<std::string, int> port_ = {{"ttyUSB3", 1}};
};

TEST_F(SourceUsbDevice, IdentifiesTheDeviceByItsHeader) {
    struct header_case {
        std::string header;
        bool connects;
        bool accel;
        std::uint64_t version;
        std::string logged;
    };
    // The lower-case prefixes need a well-formed name after them, so "imuABC_3DEFG" is refused for
    // its missing dash. The upper-case ones accept free text: "IMUwrist" connects with version 0.
    // Only the lower-case "acc" sets the accelerometer flag; "ACC" does not.
    const header_case cases[] = {
        {"imuABC-3DEFG", true, false, 12, ""},
        {"accABC-3DEFG", true, true, 12, ""},
        {"ACCABC-4DEFG", true, false, 16, ""},
        {"IMUwrist", true, false, 0, ""},
        {"imu", false, false, 0, "invalid device type"},
        {"imuABC_3DEFG", false, false, 0, "invalid device type"},
        {"xyzABC-3DEFG", false, false, 0, "invalid device type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        device_script script;
        script.record = make_record(name_field(c.header), counting(1), counting(100));
        auto device = plug(script);
        log_capture log;
        usb source(nullptr);
        EXPECT_EQ(source.connect_to_source("sens40", port_), c.connects);
        EXPECT_EQ(source.is_accelerometer_source(), c.accel);
        EXPECT_EQ(source.get_hardware_version(), c.version);
        const auto lines = log.take();
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, c.logged);
        }
        // Closing succeeds even after a refused header, and the second close fails because nothing
        // is open any more.
        EXPECT_TRUE(source.close_source()) << "the device stays open until closed";
        EXPECT_FALSE(source.close_source());
    }
}

// An "acc" device, then an "imu" one: the flag once set stays; the accel option sets it too.
TEST_F(SourceUsbDevice, AccelerometerFlagIsNeverCleared) {
    // One source serves both passes and is not closed between them, so the second connect also has
    // to move from the old device to the new one.
    usb source(nullptr);
    for (const std::string header : {"accABC-3DEFG", "imuABC-3DEFG"}) {
        device_script script;
        script.record = make_record(name_field(header), counting(1), counting(100));
        auto device = plug(script);
        ASSERT_TRUE(source.connect_to_source("sens40", port_));
        EXPECT_TRUE(source.is_accelerometer_source());
    }
    // A fresh source is needed because the flag on the first is already set. The device here is an
    // "imu" one, so only the option can set it.
    usb other(nullptr);
    device_script script;
    script.record = make_record(name_field("imuABC-3DEFG"), counting(1), counting(100));
    auto device = plug(script);
    ASSERT_TRUE(other.connect_to_source("sens40", {{"ttyUSB3", 1}, {"accel", 1}}));
    EXPECT_TRUE(other.is_accelerometer_source());
}

// The device configuration's calibration reaches the node for the selected ranges: on version
// 12 every block; on version 16, whose range table lists the gyroscope range twice, the
// gyroscope block still does.
TEST_F(SourceUsbDevice, ReadsCalibrationForTheSelectedRanges) {
    for (const int version : {12, 16}) {
        SCOPED_TRACE(version);
        device_script script;
        script.record = make_record(name_field(version == 12 ? "imuABC-3DEFG" : "imuABC-4DEFG"),
                                    counting(1), {});
        auto device = plug(script);
        usb source(nullptr);
        ASSERT_TRUE(source.connect_to_source("sens40", port_));
        std::vector<configuration_node> nodes(1);
        std::vector<imu_eeprom_t> records(1);
        imu_eeprom_init(&records[0]);
        imu_eeprom_init_version(&records[0], version);
        ASSERT_TRUE(source.read_eeprom(nodes, records));
        // Record floats 0 to 5 land in calibrate 0 to 5 and floats 18 to 23 in calibrate 12 to 17,
        // so calibrate[12] is 10. On version 12, floats 12 to 17 fill the middle block. Floats 6
        // to 11 belong to the wide accelerometer range and are not used for this selection.
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_FLOAT_EQ(nodes[0].calibrate[i], 1 + 0.5f * static_cast<float>(i));
            EXPECT_FLOAT_EQ(nodes[0].calibrate[12 + i], 1 + 0.5f * static_cast<float>(18 + i));
            if (version == 12) {
                EXPECT_FLOAT_EQ(nodes[0].calibrate[6 + i], 1 + 0.5f * static_cast<float>(12 + i));
            }
        }
        // The last float of the record, index 24, is the time step; the counting pattern makes it
        // 13.
        EXPECT_FLOAT_EQ(nodes[0].time_step, 1 + 0.5f * 24);

        // Two nodes, or no record: nothing is read and nothing changes.
        std::vector<configuration_node> two(2);
        EXPECT_FALSE(source.read_eeprom(two, records));
        EXPECT_EQ(two[0].calibrate[0], 0);
    }
}

TEST_F(SourceUsbDevice, StreamsRawPacketsAsOneSample) {
    device_script script;
    script.record = make_record(name_field("imuABC-4DEFG"), counting(1), counting(100));
    script.packets = {pack_words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})};
    auto device = plug(script);
    usb source(nullptr);
    ASSERT_TRUE(source.connect_to_source("sens40", port_));

    imu_settings_t settings;
    imu_settings_init(&settings);
    settings.h = 0.01f;
    settings.range_accelerometer = 8;
    ASSERT_TRUE(source.start_read_from_source({settings}));
    // Starts with three samples to show that read_frame resizes the frame to the one sample this
    // source delivers.
    std::vector<node_t> frame(3);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(source.read_frame(frame));
        ASSERT_EQ(frame.size(), 1u);
    }
    EXPECT_EQ(frame[0].key, 0u);
    EXPECT_FALSE(frame[0].active);
    EXPECT_EQ(frame[0].flags, 0x7000u);
    // Each group of three words has its second and third swapped: words 1, 2, 3 become -1, -3, -2
    // and words 5, 6, 7 become -5, -7, -6, both negated, while 8, 9, 10 become 8, 10, 9 with their
    // sign kept. Word 4 does not appear in these values, and the tenth stays 0.
    const std::vector<double> expected{-1, -3, -2, 8, 10, 9, -5, -7, -6, 0};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(frame[0].values[38 + i], expected[i]) << i;
    }
    EXPECT_TRUE(source.stop_read_from_source());
    EXPECT_TRUE(source.close_source());
}

TEST_F(SourceUsbDevice, WritesCalibrationIntoTheWorkingCopyOnly) {
    device_script script;
    script.record = make_record(name_field("imuABC-3DEFG"), counting(1), counting(100));
    auto device = plug(script);
    usb source(nullptr);
    ASSERT_TRUE(source.connect_to_source("sens40", port_));
    std::vector<configuration_node> nodes(1);
    // Selects the wide accelerometer range, so calibrate 0 to 5 must go to record floats 6 to 11
    // and leave floats 0 to 5 as they were.
    nodes[0].gselect = 6;
    for (std::size_t i = 0; i < 18; ++i) {
        nodes[0].calibrate[i] = 50 + static_cast<double>(i);
    }
    nodes[0].time_step = 0.02;
    std::vector<imu_eeprom_t> records;
    ASSERT_TRUE(source.write_eeprom(nodes, records));
    // The simulator receives the record on its own time, so the stored copy is read only after one
    // has arrived.
    ASSERT_TRUE(device->wait_records(1, 2s));
    const auto stored = device->record();
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(record_float(stored, i), 1 + 0.5f * static_cast<float>(i)) << "2 g block kept";
        EXPECT_EQ(record_float(stored, 6 + i), 50 + static_cast<float>(i)) << "wide range block";
    }
    // Past the accelerometer blocks the record runs six floats ahead of the node: calibrate[6],
    // which is 56, goes to float 12, and calibrate[17], which is 67, to float 23.
    for (std::size_t i = 6; i < 18; ++i) {
        EXPECT_EQ(record_float(stored, 6 + i), 50 + static_cast<float>(i));
    }
    EXPECT_FLOAT_EQ(record_float(stored, 24), 0.02f);
}

// With no readable configuration the write would store a record of zeros (calibration scales
// of 0 included) in the device's permanent copy: it is refused and nothing reaches the device.
TEST_F(SourceUsbDevice, RefusesToWriteWhenTheConfigurationCannotBeRead) {
    device_script script;
    script.record.assign(script.record.size(), 0); // no record the client accepts
    auto device = plug(script);
    usb source(nullptr);
    log_capture log;
    EXPECT_FALSE(source.connect_to_source("sens40", port_)); // the device stays open
    std::vector<configuration_node> nodes(1);
    nodes[0].calibrate.fill(1);
    std::vector<imu_eeprom_t> records;
    // Connecting has already sent bytes to the device, so the search for the write command starts
    // after them.
    const std::size_t before = device->received().size();
    EXPECT_FALSE(source.write_eeprom(nodes, records));
    std::this_thread::sleep_for(50ms); // nothing that could arrive may arrive
    EXPECT_EQ(device->received().find("www", before), std::string::npos);
    EXPECT_FALSE(device->wait_records(1, 100ms));
}

// Every call that needs the device returns false, yet outputs may still change: the frame gets its
// one sample, and the list of names, filled beforehand to show it, comes back empty.
TEST(SourceUsb, WithoutADevice) {
    usb source(nullptr);
    std::vector<node_t> frame;
    EXPECT_FALSE(source.read_frame(frame));
    ASSERT_EQ(frame.size(), 1u) << "the sample is made even without a device";
    EXPECT_FALSE(source.start_read_from_source({imu_settings_t{}}));
    EXPECT_FALSE(source.stop_read_from_source());
    EXPECT_FALSE(source.close_source());
    EXPECT_FALSE(source.flush_stream());
    std::vector<configuration_node> nodes(2);
    std::vector<imu_eeprom_t> records(2);
    EXPECT_FALSE(source.read_eeprom(nodes, records));
    std::vector<std::string> names{"x"};
    EXPECT_FALSE(source.get_channel_list(names));
    EXPECT_TRUE(names.empty());
}

} // namespace
