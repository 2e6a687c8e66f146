/*
 * These tests run Serial against serial_simulator, which plays a device_script on the far end of a
 * pseudo-terminal. A test opens the simulator's path, and open itself runs the handshake, so the
 * device has usually been sent bytes before the test does anything of its own. From then on
 * inject() feeds the port, received() shows what the port sent and line_settings() shows the
 * terminal modes it chose. The simulator answers on its own thread, so tests wait for bytes to
 * arrive before they rely on them. The first three tests check plain functions and need no device.
 */
#include "devices/serial/serial.hpp"
#include "devices/serial/serial_identification.hpp"
#include "devices/serial/serial_simulator.hpp"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using QTX::usb::test::bytes_of;
using QTX::usb::test::no_type_names;
using namespace std::chrono_literals;
using QTX::usb::Serial;
using QTX::usb::test::device_script;
using QTX::usb::test::serial_simulator;

// The iterator pair picks the range constructor, so a zero byte stays in the text instead of
// ending it as it would in a C string.
std::string text_of(const std::vector<char>& v) {
    return {v.begin(), v.end()};
}

// Opens the simulated device directly by its path under the given name.
bool open_device(Serial& serial, const serial_simulator& device, const std::string& name = "sensor",
                 unsigned long baud_rate = 0) {
    // A baud rate of 0 is no speed the port knows, so the line then runs at 57600. The result
    // covers the handshake too: a terminal that opens but does not identify itself gives false.
    return serial.open(name, -1, device.path(), false, no_type_names, baud_rate);
}

// An empty or five-character name gives type 1. The other cases have six characters, and their
// type follows from characters at fixed places: "sens10", "sens17" and "sens19" fit 7 plus the
// last digit (7, 14, 16), while a 4 or 9 in the fifth place gives 16 whatever follows.
TEST(SerialDeviceType, FollowsTheDeviceName) {
    const struct {
        const char* name;
        std::uint64_t type;
    } cases[] = {
        {"", 1},       {"abcde", 1},   {"sens4x", 16}, {"sens9x", 16},
        {"sens10", 7}, {"sens17", 14}, {"sens19", 16}, {"sens30", 7},
        {"6xxx0x", 2}, {"71xx0x", 4},  {"72xx0x", 3},  {"8xxx0x", 5},
        {"9xxx0x", 6}, {"Axxx0x", 6},  {"1xxx0x", 1},  {"6xxx x", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QTX::usb::device_type_from_name(c.name), c.type) << '"' << c.name << '"';
    }
}

// VTIME counts tenths of a second in one byte. The division by 100 rounds down (199 gives 1), with
// two exceptions: 1 to 99 ms become 1, because 0 would mean no waiting at all, and anything above
// 25500 ms stops at 255 instead of wrapping (30000 would be 300).
TEST(SerialTimeout, MapsMillisecondsToTenthsWithinTheTerminalRange) {
    const struct {
        unsigned long timeout;
        unsigned vtime;
    } cases[] = {{0, 0},     {1, 1},       {50, 1},      {199, 1},   {200, 2},
                 {5000, 50}, {25500, 255}, {30000, 255}, {~0UL, 255}};
    for (const auto& c : cases) {
        EXPECT_EQ(QTX::usb::vtime_for_timeout(c.timeout), c.vtime) << c.timeout << " ms";
    }
}

// The scanner takes one byte at a time and can't look back, so a byte that breaks a match may have
// to begin the next one. In "QTQTX a" the second Q ends the partial "QT" and starts the head that
// counts. A Q after a lone carriage return does the same, which drops "QTX a\r" and leaves "QTX
// b\r\n".
TEST(SerialIdentification, PicksTheTextOutOfTheLine) {
    using state = QTX::usb::identification_scanner::state;
    const struct {
        const char* label;
        std::string line;
        // Pending means that more bytes could still complete a text; failed is reserved for a head
        // followed directly by the tail. A second carriage return only discards the candidate, so
        // that case stays pending.
        state result;
        std::string text;
    } cases[] = {
        {"plain", "QTX IMU v1.0\r\n", state::complete, "QTX IMU v1.0\r\n"},
        {"noise first", "\x01zz1QTX IMU v1.0\r\n", state::complete, "QTX IMU v1.0\r\n"},
        {"another version", "QTX IMU v2.3\r\n", state::complete, "QTX IMU v2.3\r\n"},
        {"partial head then a fresh one", "QTQTX a\r\n", state::complete, "QTX a\r\n"},
        {"repeated head letter", "QQTX a\r\n", state::complete, "QTX a\r\n"},
        {"torn tail starts over", "QTX a\rQTX b\r\n", state::complete, "QTX b\r\n"},
        {"carriage return twice", "QTX a\r\r\n", state::pending, ""},
        {"empty body", "QTX\r\n", state::failed, ""},
        {"no head", "QT IMU v1.0\r\n", state::pending, ""},
        {"no tail", "QTX IMU v1.0", state::pending, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QTX::usb::identification_scanner scanner;
        for (const char byte : c.line) {
            scanner.feed(byte);
        }
        EXPECT_EQ(scanner.current(), c.result);
        // The text is empty in every state but complete, so a partial match never shows up as an
        // identification.
        EXPECT_EQ(scanner.text(), c.text);
    }
}

TEST(SerialPort, StartsClosedAndRefusesIoWhileClosed) {
    Serial serial;
    EXPECT_FALSE(serial.is_open());
    EXPECT_EQ(serial.get_baud_rate(), 57600u);
    std::vector<char> data(4);
    // The write comes before the read because the two refusals differ: the write leaves the error
    // code at 0, the read sets it to 10. In the other order the 10 would hide what the write did.
    EXPECT_FALSE(serial.write(data, 50, 0));
    EXPECT_EQ(serial.get_error_code(), 0);
    EXPECT_FALSE(serial.read(data, 50));
    EXPECT_EQ(serial.get_error_code(), 10);
    EXPECT_EQ(serial.get_error_string(), "invalid command re-enters current device state");
    EXPECT_FALSE(serial.close());
    EXPECT_FALSE(serial.flush());
    EXPECT_EQ(serial.bytes_available(), 0u);
    // An empty message has nothing to send, so it succeeds even on a closed port, unlike the four
    // bytes above.
    EXPECT_TRUE(serial.write_message("", 50, 0));
}

TEST(SerialPort, OpensAQuietDeviceAndReadsItsConfigurationBlock) {
    device_script script;
    for (std::size_t i = 0; i < script.record.size(); ++i) {
        // Each byte holds its own position, so a shifted or swapped byte shows up. The block also
        // starts with a zero byte, which would cut it short if it were handled as a C string
        // anywhere on the way.
        script.record[i] = static_cast<unsigned char>(i);
    }
    serial_simulator device(script);
    ASSERT_FALSE(device.path().empty());

    Serial serial;
    // 9600 is deliberately a speed the port does not offer; the checks further down rely on the
    // fallback.
    ASSERT_TRUE(open_device(serial, device, "sens40", 9600));
    EXPECT_EQ(serial.get_identification(), "QTX IMU v1.0\r\n");
    EXPECT_EQ(serial.get_configuration(), std::string(script.record.begin(), script.record.end()));
    EXPECT_EQ(serial.get_device_type(), 16u);
    EXPECT_EQ(serial.get_device_name(), "sens40");
    EXPECT_EQ(serial.get_type_name(), "Node");
    EXPECT_EQ(serial.get_device_path(), device.path());
    EXPECT_EQ(serial.get_port_number(), 0u);
    EXPECT_EQ(serial.get_error_code(), 0);
    // A quiet device is sent nothing but the identification request and the read command.
    EXPECT_EQ(device.received(), "0rrr");

    // An unknown speed runs the line at the default one, raw.
    EXPECT_EQ(serial.get_baud_rate(), 57600u);
    const termios line = device.line_settings();
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B57600));
    // Any of these modes would damage binary data: ICANON holds bytes back until a line ends, ECHO
    // sends the device's own bytes back to it, and ISIG turns certain byte values into signals.
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // With VMIN at 0 a read returns as soon as something arrives or VTIME runs out, so VTIME alone
    // bounds the wait.
    EXPECT_EQ(line.c_cc[VMIN], 0);
    EXPECT_EQ(line.c_cc[VTIME], 50) << "the last read used the 5000 ms time-out";

    EXPECT_TRUE(serial.close());
    EXPECT_FALSE(serial.is_open());
    // The close drops what was read from the device; the type stays.
    EXPECT_TRUE(serial.get_configuration().empty());
    EXPECT_EQ(serial.get_device_type(), 16u) << "the device type outlives a close";
}

TEST(SerialPort, RunsTheLineAtTheRequestedSpeed) {
    // The stored rate and the line's speed can differ. 6000000 is stored as asked while the line
    // runs at B38400, whereas 9600 is replaced by 57600 in both places.
    const struct {
        unsigned long requested;
        std::uint64_t stored;
        speed_t code;
    } cases[] = {
        {0, 57600, B57600},     {115200, 115200, B115200},  {1000000, 1000000, B1000000},
        {38400, 38400, B38400}, {6000000, 6000000, B38400}, {9600, 57600, B57600},
    };
    serial_simulator device(device_script{});
    Serial serial;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // Nothing closes the port between rounds, so each open has to take over from the one
        // before it and leave no trace of the earlier speed.
        ASSERT_TRUE(open_device(serial, device, "sensor", c.requested));
        EXPECT_EQ(serial.get_baud_rate(), c.stored);
        const termios line = device.line_settings();
        EXPECT_EQ(cfgetospeed(&line), c.code);
        EXPECT_EQ(cfgetispeed(&line), c.code);
    }
}

TEST(SerialPort, HandshakeOutcomes) {
    // What was sent shows how far the handshake got: "0" alone means that the read command never
    // followed. Another version still opens the port, but its configuration is not read. The noise
    // case ends in "QT", so the real text begins in the middle of a partial head.
    const struct {
        const char* label;
        std::string noise;
        std::string identification;
        bool opens;
        int error_code;
        const char* sent;
    } cases[] = {
        {"noise before the text", "\x05xyQT", "QTX IMU v1.0\r\n", true, 0, "0rrr"},
        {"another identification", "", "QTX IMU v2.0\r\n", true, 0, "0"},
        {"empty body", "", "QTX\r\n", false, 7, "0"},
        {"garbage only", "garbage without a head", "", false, 7, "0"},
        {"silence", "", "", false, 7, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        device_script script;
        script.noise_before_identification = c.noise;
        script.identification = c.identification;
        serial_simulator device(script);
        Serial serial;
        EXPECT_EQ(open_device(serial, device), c.opens);
        EXPECT_EQ(serial.is_open(), c.opens);
        EXPECT_EQ(serial.get_error_code(), c.error_code);
        // The simulator collects bytes on its own thread, so the test waits for the expected
        // number first. The comparison after it then also catches bytes that are wrong or too many
        // by that time.
        EXPECT_TRUE(device.wait_received(std::strlen(c.sent), 2s));
        EXPECT_EQ(device.received(), c.sent);
        // This is the port that opened without a configuration read: it keeps the text the device
        // gave, while the block stays empty and the type is 0.
        if (c.opens && c.identification != QTX::usb::ConnectResponseIMU) {
            EXPECT_EQ(serial.get_identification(), c.identification);
            EXPECT_TRUE(serial.get_configuration().empty());
            EXPECT_EQ(serial.get_device_type(), 0u);
        }
    }
}

TEST(SerialPort, RefusesAPathThatIsNoTerminalBeforeWritingToIt) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("veltra-serial-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The names look like those of real ports, so a refusal has to come from what the path leads
    // to and not from how it is spelled.
    const auto file = folder / "ttyUSB0";
    // One known byte gives the file a size that any appended byte would change.
    std::ofstream(file).put('\0');
    const auto fifo = folder / "ttyUSB1";
    // Opening a fifo that has no other end can block, so this case also shows that the open does
    // not hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    Serial serial;
    for (const auto& path :
         {file.string(), fifo.string(), std::string("/dev/null"), (folder / "missing").string()}) {
        EXPECT_FALSE(serial.open("sensor", -1, path, false, no_type_names, 0)) << path;
        EXPECT_FALSE(serial.is_open());
        // The refusal is told by the result alone; the error code stays at 0.
        EXPECT_EQ(serial.get_error_code(), 0);
    }
    EXPECT_EQ(std::filesystem::file_size(file), 1u) << "nothing was written to the file";
    std::filesystem::remove_all(folder);
}

TEST(SerialPort, HeldBytesKeepTheirOrderAcrossFailedReads) {
    serial_simulator device(device_script{});
    Serial serial;
    ASSERT_TRUE(open_device(serial, device));

    device.inject("abcde");
    // The simulator writes on its own thread: the five bytes are at the port before the read
    // that is to time out short of ten.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (serial.bytes_available() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(serial.bytes_available(), 5u);
    std::vector<char> ten(10);
    // Five of ten bytes are not enough, so the read fails after its time-out, but the five are
    // held for the next read and not lost.
    EXPECT_FALSE(serial.read(ten, 100));
    EXPECT_TRUE(serial.read_timed_out());
    EXPECT_EQ(serial.get_held_byte_count(), 5u);

    // More held bytes than asked for: the oldest at once, the rest stay.
    std::vector<char> two(2);
    EXPECT_TRUE(serial.read(two, 100));
    EXPECT_EQ(text_of(two), "ab");

    // The held bytes that a failed read moved towards the caller are held again, first.
    EXPECT_FALSE(serial.read(ten, 100));
    // Only "cde" is left after "ab" was taken. The failed read must put these three back in front
    // of later bytes, or "fgh" would overtake them.
    EXPECT_EQ(serial.get_held_byte_count(), 3u);
    device.inject("fgh");
    EXPECT_FALSE(serial.read(ten, 100));
    EXPECT_EQ(serial.get_held_byte_count(), 6u);

    device.inject("ijkl");
    // Six held bytes and the four new ones make exactly ten, so the read ends with the last of
    // them and does not use up its second.
    EXPECT_TRUE(serial.read(ten, 1000));
    EXPECT_EQ(text_of(ten), "cdefghijkl");
    EXPECT_EQ(serial.get_held_byte_count(), 0u);

    std::vector<char> none;
    // A request for no bytes is met at once, even with nothing held and nothing waiting.
    EXPECT_TRUE(serial.read(none, 100));
}

TEST(SerialPort, TimeoutsBoundEverySilentRead) {
    serial_simulator device(device_script{});
    Serial serial;
    ASSERT_TRUE(open_device(serial, device));
    std::vector<char> one(1);

    // Runs one read that must time out and returns how long it took. The port records the time-out
    // in milliseconds while the terminal holds tenths, so both are checked: for 300 they are 300
    // and 3.
    const auto timed = [&](unsigned long timeout) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(serial.read(one, timeout));
        EXPECT_TRUE(serial.read_timed_out());
        EXPECT_EQ(device.line_settings().c_cc[VTIME], QTX::usb::vtime_for_timeout(timeout));
        EXPECT_EQ(serial.get_applied_timeout(), timeout);
        return std::chrono::steady_clock::now() - start;
    };
    // The line settings above pin each time-out; the clock only shows that a silent read waits
    // at least that long and not without bound (a busy machine lengthens every read).
    EXPECT_LT(timed(0), 2s) << "time-out 0 takes only what is waiting";
    const auto tenth = timed(50);
    // A time-out of 50 ms is raised to one tenth, so the read waits about 100 ms. The limit of 80
    // ms leaves room for timer error yet still lies above the 50 ms asked for.
    EXPECT_GE(tenth, 80ms);
    EXPECT_LT(tenth, 5s);
    EXPECT_GE(timed(300), 250ms);

    device.inject("x");
    // The pseudo-terminal hands the byte on in the kernel's own time.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (serial.bytes_available() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(serial.bytes_available(), 1u);
    // Time-out 0 never waits, so this succeeds only because the byte is already at the port.
    EXPECT_TRUE(serial.read(one, 0));
    EXPECT_EQ(one[0], 'x');
}

TEST(SerialPort, StopReadingOnAQuietLineSendsNothing) {
    serial_simulator device(device_script{});
    Serial serial;
    ASSERT_TRUE(open_device(serial, device));
    // The handshake has already sent its bytes, so only growth beyond this count matters.
    const std::size_t before = device.received().size();
    EXPECT_TRUE(serial.stop_reading(")", '1'));
    // Gives any byte wrongly sent the time to reach the simulator before the count is compared.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(device.received().size(), before);
}

TEST(SerialPort, SilencesAStreamingDeviceAndMeasuresItsPackets) {
    for (const std::size_t length : {14u, 15u, 20u}) {
        SCOPED_TRACE(length);
        device_script script;
        script.streaming_at_start = true;
        // Data bytes that never look like a sync byte.
        script.packets = {std::string(length, 'a'), std::string(length, 'b')};
        serial_simulator device(script);
        // The device gets time to fill the line, so that open meets packets in full flow and not a
        // line that is still quiet.
        std::this_thread::sleep_for(20ms);

        Serial serial;
        ASSERT_TRUE(open_device(serial, device));
        // The length comes from the stream itself, as the script gives it only through the size of
        // its packets.
        EXPECT_EQ(serial.get_packet_length(), length);
        EXPECT_FALSE(device.streaming());
        // The stop command has to go out before the identification request, or the answer would be
        // mixed with packets.
        EXPECT_EQ(device.received().substr(0, 1), ")");
        // Packet bytes still in the queues must not end up in the identification.
        EXPECT_EQ(serial.get_identification(), "QTX IMU v1.0\r\n");
    }
}

TEST(SerialPort, ARemovedDeviceIsNoQuietLine) {
    serial_simulator device(device_script{});
    Serial serial;
    ASSERT_TRUE(open_device(serial, device));
    device.remove();
    ASSERT_TRUE(device.wait_removed(2s));

    // On a terminal with VMIN 0 a read that returns nothing can mean silence or a hang-up. Taking
    // the second for the first would report a vanished device as successfully silenced, so the
    // call must fail here, without claiming a time-out.
    EXPECT_FALSE(serial.stop_reading(")", '1'));
    EXPECT_FALSE(serial.read_timed_out());
    EXPECT_EQ(serial.get_error_code(), 12);
    EXPECT_EQ(serial.get_error_string(), "unknown");
    // The failed call closed the port itself; the test never calls close.
    EXPECT_FALSE(serial.is_open());
    EXPECT_EQ(serial.get_device_path(), device.path()) << "the names stay";
}

TEST(SerialPort, AWriteToARemovedDeviceClosesThePort) {
    serial_simulator device(device_script{});
    Serial serial;
    ASSERT_TRUE(open_device(serial, device));
    device.remove();
    ASSERT_TRUE(device.wait_removed(2s));

    // A write has to notice the loss without a read before it, and reports the same code 12.
    EXPECT_FALSE(serial.write(bytes_of("0"), 50, 0));
    EXPECT_EQ(serial.get_error_code(), 12);
    EXPECT_FALSE(serial.is_open());
}

TEST(SerialPort, AReadOnARemovedDeviceKeepsWhatArrived) {
    serial_simulator device(device_script{});
    Serial serial;
    ASSERT_TRUE(open_device(serial, device));
    device.inject("ab");
    // The device goes away while the read waits for the rest; the two bytes are at the port
    // first, or a removal on a busy machine could come before the device wrote them.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (serial.bytes_available() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(serial.bytes_available(), 2u);
    std::thread pull([&device] {
        // The delay lets the read below begin first, so that the removal interrupts a read that is
        // already waiting.
        std::this_thread::sleep_for(200ms);
        device.remove();
    });
    std::vector<char> four(4);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(serial.read(four, 3000));
    const auto took = std::chrono::steady_clock::now() - start;
    // The join comes before the checks and no ASSERT stands between it and the thread's start:
    // leaving the test with a thread still joinable would end the whole program.
    pull.join();
    EXPECT_LT(took, 2s) << "the hang-up, not the time-out, ended the read";
    EXPECT_FALSE(serial.read_timed_out());
    // The two bytes outlive the close that the hang-up caused.
    EXPECT_EQ(serial.get_held_byte_count(), 2u);
    EXPECT_EQ(serial.get_error_code(), 12);
    EXPECT_FALSE(serial.is_open());
    EXPECT_FALSE(serial.write(bytes_of("0"), 50, 0));
}

TEST(SerialPort, AWriteGivesUpWhenTheLineTakesNoMoreBytes) {
    serial_simulator device(device_script{});
    Serial serial;
    ASSERT_TRUE(open_device(serial, device));
    // From here the simulator stops taking bytes, so the terminal's queues fill up.
    device.hold_input(true);

    using clock = std::chrono::steady_clock;
    // The writes run on another thread so that a blocked one can be noticed and released. The
    // future's destructor waits for the task, so without the release below a blocked write would
    // hang the test.
    auto refused = std::async(std::launch::async, [&serial] {
        // About 1 MB in all, far beyond what the terminal queues hold, in blocks that do not
        // divide them, so that one block finds room for only a part of it.
        const std::vector<char> block(1000, 'z');
        for (int i = 0; i < 1000; ++i) {
            const auto start = clock::now();
            if (!serial.write(block, 200, 0)) {
                return clock::now() - start;
            }
        }
        // Reached only if all the blocks were accepted; this value then fails the upper limit
        // below.
        return clock::duration::max();
    });
    if (refused.wait_for(10s) != std::future_status::ready) {
        // Let a blocked write finish, so the test ends.
        device.hold_input(false);
        ADD_FAILURE() << "a write blocked on a line that took no bytes";
    }
    const auto waited = refused.get();
    // The write's time-out is 200 ms; the lower limit leaves some room for timer error.
    EXPECT_GE(waited, 150ms) << "the write waited for room for its time-out";
    EXPECT_LT(waited, 2s);
    // A full line is no lost device: the port stays open and no error is recorded.
    EXPECT_TRUE(serial.is_open());
    EXPECT_EQ(serial.get_error_code(), 0);

    device.hold_input(false);
    // The long time-out gives the simulator time to drain the full queues before this byte needs
    // room.
    EXPECT_TRUE(serial.write(bytes_of("z"), 5000, 0)) << "the port stays usable";
}

// Sees the line as open hands it to the handshake, before any read has set a time-out.
class line_at_handshake : public Serial {
public:
    // Takes the place of the handshake that open calls. It only looks at the terminal through the
    // port's descriptor and sends nothing; returning true lets open succeed.
    bool initialize() override {
        termios settings{};
        if (::tcgetattr(descriptor, &settings) != 0) {
            return false;
        }
        vtime = settings.c_cc[VTIME];
        timeout = get_applied_timeout();
        return true;
    }

    // Both start at 0, so an initialize that never ran can't pass for the expected 50 and 5000.
    cc_t vtime = 0;
    std::uint64_t timeout = 0;
};

TEST(SerialPort, OpenSetsTheTerminalToTheTimeoutItRecords) {
    serial_simulator device(device_script{});
    line_at_handshake serial;
    ASSERT_TRUE(open_device(serial, device));
    // The two values describe one time-out, 5000 ms or 50 tenths. Were they to differ here, the
    // recorded time-out would not be the one the first read gets.
    EXPECT_EQ(serial.timeout, 5000u);
    EXPECT_EQ(serial.vtime, 50);
    EXPECT_EQ(device.received(), "") << "open ran the replaced handshake";
}

TEST(SerialPort, HoldsTheTerminalExclusively) {
    serial_simulator device(device_script{});
    Serial first;
    ASSERT_TRUE(open_device(first, device));
    if (::geteuid() == 0) {
        // Root passes by the exclusive mode, so the mode is read back from the terminal instead.
        const int fd = ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        int exclusive = 0;
        EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
        ::close(fd);
        EXPECT_NE(exclusive, 0);
    } else {
        Serial second;
        EXPECT_FALSE(open_device(second, device));
    }
    // The second attempt must not disturb the port that holds the terminal.
    EXPECT_TRUE(first.is_open());
}

// The hold ends with the close, though the line's other end stays open (the stand-in keeps its
// end, as another privileged program holding the port would): the next open, this program's or
// another's, is not refused.
TEST(SerialPort, ReleasesTheTerminalWhenItCloses) {
    serial_simulator device(device_script{});
    Serial first;
    ASSERT_TRUE(open_device(first, device));
    ASSERT_TRUE(first.close());
    const int fd = ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Starts at 1, the opposite of the expected answer, so a query that writes nothing can't pass.
    int exclusive = 1;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    ::close(fd);
    EXPECT_EQ(exclusive, 0);
    Serial second;
    EXPECT_TRUE(open_device(second, device));
}

} // namespace
