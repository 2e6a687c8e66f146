/*
 * Checks how serial devices are found by path pattern, by the name stored in their record and by
 * probing. The first three tests need no device; the others share a fixture that points the
 * library's device directory at a scratch folder filled with links to simulated devices. A probe
 * thus runs through real terminals: the library lists the folder, opens a matching link and talks
 * to the simulator's thread, and the test then looks at the returned entries and at the bytes each
 * device received. The device directory outlives a single test, so each fixture test sets it
 * before use and puts it back afterwards.
 */
#include "devices/serial/client.hpp"
#include "devices/serial/serial.hpp"
#include "devices/serial/serial_enumerate.hpp"
#include "devices/serial/serial_simulator.hpp"

#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

using QTX::usb::Serial;
using QTX::usb::test::device_script;
using QTX::usb::test::make_record;
using QTX::usb::test::serial_simulator;

TEST(SerialEnumerate, MatchesTheAdaptersDeviceNames) {
    const struct {
        const char* path;
        // No value means that the path is not one of the adapters'. A match whose name carries no
        // usable number still has a value, 0, as for "/dev/cu.usbserial-14_2". The largest
        // accepted number is 4294967295; one more no longer fits 32 bits and is a mismatch, not a
        // wrapped 0.
        std::optional<std::uint32_t> port;
    } cases[] = {
        {"/dev/ttyUSB0", 0},
        {"/dev/ttyUSB12", 12},
        {"/dev/ttyUSB4294967295", 4294967295u},
        {"/dev/ttyUSB4294967296", std::nullopt},
        {"/dev/ttyUSB", std::nullopt},
        {"/dev/ttyUSB0x", std::nullopt},
        {"/dev/ttyUSB-1", std::nullopt},
        {"/dev/ttyS0", std::nullopt},
        {"/dev/ttyACM0", std::nullopt},
        {"/tmp/ttyUSB0", std::nullopt},
        {"/dev/cu.SLAB_USBtoUART", 0},
        {"/dev/cu.SLAB_USBtoUART7", 7},
        {"/dev/cu.SLAB_USBtoUARTx", std::nullopt},
        {"/dev/cu.serial-3", 3},
        {"/dev/cu.serial-", std::nullopt},
        {"/dev/cu.usbserial-14_2", 0},
        {"/dev/cu.usbserial-14", std::nullopt},
        {"/dev/cu.usbserial-14_", std::nullopt},
        {"/dev/cu.usbserial-_2", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QTX::usb::match_device_path(c.path), c.port) << c.path;
    }
}

TEST(SerialEnumerate, TypeNamesFollowThePrefix) {
    const std::map<std::string, std::string> none;
    // A map that is not empty replaces the built-in names instead of adding to them: "acc" is
    // "Lumet" without a map but falls to "Node" here.
    const std::map<std::string, std::string> only_imu = {{"imu", "Inertial"}};
    EXPECT_EQ(QTX::usb::type_name_for_prefix("imu", none), "Ortavo");
    EXPECT_EQ(QTX::usb::type_name_for_prefix("acc", none), "Lumet");
    EXPECT_EQ(QTX::usb::type_name_for_prefix("xyz", none), "Node");
    EXPECT_EQ(QTX::usb::type_name_for_prefix("imu", only_imu), "Inertial");
    EXPECT_EQ(QTX::usb::type_name_for_prefix("acc", only_imu), "Node");
}

TEST(SerialEnumerate, ARequestThatNamesAPathOrPortGivesOneEntryUnprobed) {
    const std::map<std::string, std::string> none;
    // The path does not exist, yet an entry comes back. It only echoes the request, so the baud
    // rate stays 0 and the type cannot come from a record prefix.
    auto list = Serial::enumerate_device("dev", 5, "/nowhere/tty", true, none, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "dev");
    EXPECT_EQ(list[0].type_name, "Node");
    EXPECT_EQ(list[0].path, "/nowhere/tty");
    EXPECT_EQ(list[0].port_number, 5);
    EXPECT_EQ(list[0].baud_rate, 0);

    // With no path given, the path is built from the port number.
    list = Serial::enumerate_device("dev", 3, "", true, none, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "/dev/ttyUSB3");
    EXPECT_EQ(list[0].port_number, 3);

    // Only a missing device makes open fail, at the open step, with no error code.
    Serial serial;
    EXPECT_FALSE(serial.open("dev", 3, "/nowhere/ttyUSB3", false, none, 0));
    EXPECT_EQ(serial.get_error_code(), 0);
}

// A folder of its own stands for /dev: links named like the adapters lead to simulated devices.
class SerialProbe : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders.
        folder_ = std::filesystem::temp_directory_path() /
                  ("veltra-dev-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run may have left a folder of the same name, and its old links would show up
        // in the listing.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        QTX::usb::set_device_directory(folder_.string());
    }
    void TearDown() override {
        // The setting is reset before the folder goes, so that later tests do not look in a
        // deleted place.
        QTX::usb::set_device_directory("/dev");
        std::filesystem::remove_all(folder_);
    }

    // The returned reference stays good while more devices are attached: the vector holds
    // pointers, so its growth moves no simulator. The fixture owns the devices until it is
    // destroyed, after TearDown.
    serial_simulator& attach(const std::string& entry, const std::string& name_field,
                             std::string identification = QTX::usb::ConnectResponseIMU) {
        return attach_in(folder_, entry, name_field, std::move(identification));
    }

    serial_simulator& attach_in(const std::filesystem::path& folder, const std::string& entry,
                                const std::string& name_field, std::string identification) {
        device_script script;
        script.identification = std::move(identification);
        // The record starts with the name field: a three-letter prefix that selects the type, then
        // the device name. "accwrist" reads as type "Lumet" and name "wrist".
        script.record = make_record(name_field, std::vector<float>(25, 1.0f), {});
        devices_.push_back(std::make_unique<serial_simulator>(script));
        // The pseudo-terminal's own path does not fit the adapter patterns; the link supplies a
        // name that does.
        std::filesystem::create_symlink(devices_.back()->path(), folder / entry);
        return *devices_.back();
    }

    // The matching entries in the order the directory listing gives them.
    static std::vector<std::string> listing_order(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        DIR* dir = ::opendir(folder.c_str());
        while (const dirent* entry = ::readdir(dir)) {
            // The matcher wants a full path under /dev, so the bare entry name gets that prefix
            // even though the folder is elsewhere.
            if (QTX::usb::match_device_path(std::string("/dev/") + entry->d_name)) {
                names.push_back(entry->d_name);
            }
        }
        ::closedir(dir);
        return names;
    }

    std::filesystem::path folder_;
    std::vector<std::unique_ptr<serial_simulator>> devices_;
};

TEST_F(SerialProbe, ListsTheFirstDeviceThatAnswers) {
    // The explicit length keeps the trailing NUL in the string; built from the literal alone, it
    // would stop before it.
    auto& ignored = attach("ttyS0", std::string("imuother\0", 9));
    auto& sensor = attach("ttyUSB7", std::string("imusensor1\0", 11));

    const auto list = QTX::usb::Client::Enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (std::pair<std::string, std::string>("sensor1", "Ortavo")));
    EXPECT_TRUE(ignored.received().empty()) << "a path of another pattern is never probed";
    // One identification request and one record read are the whole probe.
    EXPECT_EQ(sensor.received(), "0rrr");

    const std::map<std::string, std::string> none;
    // With an empty name and false as the fourth argument the walk runs in spite of the port
    // number, which is then only copied into the entry.
    const auto entries = Serial::enumerate_device("", 9, "", false, none, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, (folder_ / "ttyUSB7").string());
    EXPECT_EQ(entries[0].port_number, 9) << "the request's port number, not the path's";
    EXPECT_EQ(entries[0].baud_rate, 57600);
}

TEST_F(SerialProbe, OpensADeviceByItsName) {
    attach("ttyUSB0", std::string("accwrist\0\0\0", 11));
    Serial serial;
    const std::map<std::string, std::string> none;
    // Port -1 and an empty path leave the name as the only key, so the device has to be probed to
    // be found.
    ASSERT_TRUE(serial.open("wrist", -1, "", false, none, 0));
    EXPECT_EQ(serial.get_device_name(), "wrist");
    EXPECT_EQ(serial.get_type_name(), "Lumet");
    EXPECT_EQ(serial.get_device_path(), (folder_ / "ttyUSB0").string());
    EXPECT_EQ(serial.get_baud_rate(), 57600u);

    Serial other;
    // A name that no device carries counts as a device not found, which sets no error code.
    EXPECT_FALSE(other.open("ankle", -1, "", false, none, 0));
    EXPECT_EQ(other.get_error_code(), 0);
}

TEST_F(SerialProbe, TypeNamesAndNamesFromTheNameField) {
    // The device name is at most 13 characters and ends at the first NUL byte.
    attach("cu.SLAB_USBtoUART", "acc0123456789abc");
    const std::map<std::string, std::string> only_imu = {{"imu", "Inertial"}};
    auto list = Serial::enumerate_device("", -1, "", false, only_imu, 0);
    ASSERT_EQ(list.size(), 1u);
    // The 16 bytes of the field are full, 3 of prefix and 13 of name, with no NUL. The next record
    // byte is the low byte of the length 100, the letter 'd', so reading one byte too far would
    // show as a 14th character.
    EXPECT_EQ(list[0].name, "0123456789abc");
    EXPECT_EQ(list[0].type_name, "Node");

    EXPECT_TRUE(Serial::enumerate_device("someone", -1, "", false, only_imu, 0).empty());
}

TEST_F(SerialProbe, OnlyTheFirstDeviceInListingOrderCounts) {
    attach("ttyUSB1", std::string("imuone\0", 7));
    attach("ttyUSB2", std::string("imutwo\0", 7));
    // Directory order is up to the file system, so the test asks for it instead of assuming that
    // ttyUSB1 comes first.
    const auto order = listing_order(folder_);
    ASSERT_EQ(order.size(), 2u);
    const std::string first = order[0] == "ttyUSB1" ? "one" : "two";
    const std::string second = first == "one" ? "two" : "one";

    const auto list = QTX::usb::Client::Enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, first);
    const std::map<std::string, std::string> none;
    // The second device is present and would answer, but the walk ends at the first one, whose
    // name differs, so the result is empty.
    EXPECT_TRUE(Serial::enumerate_device(second, -1, "", false, none, 0).empty());
}

TEST_F(SerialProbe, ADeviceOfAnotherIdentificationEndsTheWalkUnlisted) {
    // The same two entries, made in the same order, in two folders with their devices swapped:
    // in one of them the device of another identification is the first the listing gives.
    bool newer_came_first = false;
    for (const bool newer_on_first_entry : {true, false}) {
        SCOPED_TRACE(newer_on_first_entry);
        const auto folder = folder_ / (newer_on_first_entry ? "a" : "b");
        std::filesystem::create_directory(folder);
        QTX::usb::set_device_directory(folder.string());
        const std::string entries[2] = {"ttyUSB3", "ttyUSB4"};
        serial_simulator* devices[2] = {};
        bool newer[2] = {};
        for (int i = 0; i < 2; ++i) {
            // On the first pass entry 0 gets the newer device and entry 1 the current one; on the
            // second pass they are swapped.
            newer[i] = (i == 0) == newer_on_first_entry;
            devices[i] = &attach_in(folder, entries[i], newer[i] ? "imunewer" : "imucurrent",
                                    newer[i] ? "QTX IMU v2.0\r\n" : QTX::usb::ConnectResponseIMU);
        }
        const auto order = listing_order(folder);
        ASSERT_EQ(order.size(), 2u);
        const int first = order[0] == entries[0] ? 0 : 1;

        const auto list = QTX::usb::Client::Enumerate();
        if (newer[first]) {
            newer_came_first = true;
            EXPECT_TRUE(list.empty());
        } else {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].first, "current");
        }
        // Holds in both branches: whether the first device was listed or rejected, the other one
        // was sent nothing.
        EXPECT_TRUE(devices[1 - first]->received().empty()) << "the walk ended at the first";
    }
    // Makes sure that the rejecting branch really ran; otherwise the test could pass without
    // having checked it.
    EXPECT_TRUE(newer_came_first);
}

TEST_F(SerialProbe, APortNumberNamesItsDeviceWithoutProbing) {
    auto& sensor = attach("ttyUSB0", "imuwrist");
    Serial serial;
    const std::map<std::string, std::string> none;
    // A search by name would find "wrist" at ttyUSB0. The port number takes precedence, so open
    // fails and the sensor hears nothing.
    EXPECT_FALSE(serial.open("wrist", 3, "", false, none, 0)) << "there is no device numbered 3";
    EXPECT_EQ(serial.get_error_code(), 0);
    EXPECT_TRUE(sensor.received().empty());
}

TEST_F(SerialProbe, NothingToProbe) {
    EXPECT_TRUE(QTX::usb::Client::Enumerate().empty());
    // A directory that cannot be opened gives the same empty list as one without entries.
    QTX::usb::set_device_directory((folder_ / "missing").string());
    EXPECT_TRUE(QTX::usb::Client::Enumerate().empty());
}

} // namespace
