/*
 * Drives BusD2xx against simulated controllers and checks both what its calls return and what
 * reached the simulated bridge. A test adds controllers, gives them faults or replies, then opens
 * a transport or runs a static probe and looks at the controller's settings, stop count or
 * received bytes. The simulator outlives each transport, so bridge settings can still be read
 * after a close, and the probe loops empty it before every case. Further tests call the FT_
 * functions and the backend choice directly.
 */
#include "devices/bus/bus_d2xx.hpp"
#include "devices/bus/bus_sim_fixture.hpp"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace bus_test {
namespace {

using QTX::usb::BusD2xx;
namespace d2xx = QTX::usb::d2xx;
using bytes = std::vector<std::uint8_t>;

class Transport : public SimBus {};

TEST_F(Transport, OpenConfiguresTheLine) {
    auto& c = add_suit(1);
    BusD2xx t;
    ASSERT_TRUE(t.open());
    EXPECT_TRUE(t.is_open());
    EXPECT_EQ(c.bridge.baud_rate, 6000000u);
    EXPECT_EQ(c.bridge.flow, d2xx::FT_FLOW_RTS_CTS);
    EXPECT_EQ(c.bridge.read_timeout, 5000u);
    EXPECT_EQ(c.bridge.write_timeout, 5000u);
    EXPECT_EQ(c.bridge.latency, 1);
    EXPECT_EQ(c.bridge.word_length, 8);
    EXPECT_EQ(c.bridge.stop_bits, 0);
    EXPECT_EQ(c.bridge.parity, 0);
    EXPECT_EQ(c.bridge.in_transfer_size, 64u);
    EXPECT_TRUE(t.set_buffer_size(512));
    EXPECT_EQ(c.bridge.in_transfer_size, 512u);
    EXPECT_TRUE(t.close());
    EXPECT_FALSE(t.close());
    EXPECT_FALSE(c.open);
}

// At 1000000 baud the transfer size stays at 8, against 64 after opening at the default rate.
// set_buffer_size(512) still returns true here, so its result does not prove that the size
// changed.
TEST_F(Transport, SlowBridgeKeepsSmallTransfers) {
    auto& c = add_suit(1);
    BusD2xx t;
    t.set_baud_rate(1000000);
    ASSERT_TRUE(t.open());
    EXPECT_EQ(c.bridge.in_transfer_size, 8u);
    EXPECT_TRUE(t.set_buffer_size(512));
    EXPECT_EQ(c.bridge.in_transfer_size, 8u);
    t.close();
}

TEST_F(Transport, DevicesOpenExclusivelyAndIndexChangesOnlyWhileClosed) {
    add_suit(1);
    add_suit(1);
    BusD2xx a;
    BusD2xx b;
    ASSERT_TRUE(a.open());
    EXPECT_FALSE(b.open()) << "index 0 is taken";
    EXPECT_FALSE(a.select_device(1));
    EXPECT_TRUE(b.select_device(1));
    EXPECT_TRUE(b.open());
    a.close();
    b.close();
    ASSERT_TRUE(a.open());
    EXPECT_TRUE(simulator.controller(0).open) << "the refused change kept index 0";
    a.close();
    BusD2xx missing;
    missing.select_device(7);
    EXPECT_FALSE(missing.open());
}

// A failed close returns false but still drops the handle, so is_open turns false. Were the handle
// kept, the later open would find the bridge in use.
TEST_F(Transport, ABridgeThatFailsToCloseIsReportedAndForgotten) {
    auto& c = add_suit(1);
    c.faults.close_error = true;
    BusD2xx t;
    ASSERT_TRUE(t.open());
    EXPECT_FALSE(t.close());
    EXPECT_FALSE(t.is_open());
    EXPECT_FALSE(c.open);
    c.faults.close_error = false;
    ASSERT_TRUE(t.open()) << "nothing is left holding the bridge";
    EXPECT_TRUE(t.close());
}

TEST_F(Transport, ReadsWholeBuffersAndChangesTimeoutsOnlyWhenTheyChange) {
    auto& c = add_suit(1);
    BusD2xx t;
    ASSERT_TRUE(t.open());
    // One call sets both time-outs to 5000 during open. The first read with 20 makes a second call
    // and the repeat with 20 makes none, so the count stays at 2.
    ASSERT_EQ(c.bridge.set_timeouts_calls, 1);
    std::array<std::uint8_t, 4> reply{9, 9, 9, 9};
    EXPECT_FALSE(t.read(reply, 20)) << "nothing to read";
    EXPECT_FALSE(t.last_read_failed()) << "a quiet line is no failure";
    EXPECT_EQ(c.bridge.read_timeout, 20u);
    EXPECT_FALSE(t.read(reply, 20));
    EXPECT_EQ(c.bridge.set_timeouts_calls, 2);

    // A ping answered by four zero bytes; a short answer keeps the tail of the buffer.
    const std::uint8_t ping[2] = {1, 0};
    ASSERT_TRUE(t.write(ping, 5000));
    EXPECT_TRUE(t.read(reply, 20));
    EXPECT_EQ(reply, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    c.ping_reply = {7, 7, 7, 7};
    ASSERT_TRUE(t.write(ping, 5000));
    std::array<std::uint8_t, 6> longer{9, 9, 9, 9, 9, 9};
    // Anything less than a full buffer gives false, yet the bytes that did come are stored. A
    // caller must not take false to mean an untouched buffer.
    EXPECT_FALSE(t.read(longer, 20));
    EXPECT_EQ(longer, (std::array<std::uint8_t, 6>{7, 7, 7, 7, 9, 9}));

    std::array<std::uint8_t, 0> empty{};
    EXPECT_FALSE(t.read(empty, 20));
    // A limit of 0 reads is already passed, so the next read fails in the driver. A time-out
    // returns false as well; only last_read_failed tells the two apart.
    c.faults.read_error_after = 0;
    EXPECT_FALSE(t.read(reply, 20));
    EXPECT_TRUE(t.last_read_failed());
    c.faults.write_error = true;
    EXPECT_FALSE(t.write(ping, 5000));
    t.close();
    EXPECT_FALSE(t.read(reply, 20)) << "closed";
}

// Any of the bits 0x02, 0x04, 0x08 and 0x10, together 0x1E, counts as an overrun. In the usual
// UART layout these are overrun, parity, framing and break. 0x01 means data ready, and 0x60 is an
// empty transmitter, so an idle line gives false.
TEST_F(Transport, OverrunFollowsTheLineStatusErrorBits) {
    auto& c = add_suit(1);
    BusD2xx t;
    EXPECT_FALSE(t.is_overrun()) << "closed";
    ASSERT_TRUE(t.open());
    const std::pair<std::uint8_t, bool> cases[] = {
        {0x00, false}, {0x01, false}, {0x02, true},  {0x04, true},
        {0x08, true},  {0x10, true},  {0x20, false}, {0x60, false},
    };
    for (const auto& [line, overrun] : cases) {
        c.faults.line_status = line;
        EXPECT_EQ(t.is_overrun(), overrun) << int(line);
    }
    t.close();
}

TEST_F(Transport, FlushPurgesTheBridge) {
    auto& c = add_suit(1);
    BusD2xx t;
    EXPECT_FALSE(t.flush());
    ASSERT_TRUE(t.open());
    const std::uint8_t ping[2] = {1, 0};
    t.write(ping, 5000);
    EXPECT_TRUE(t.flush());
    EXPECT_EQ(c.bridge.purges, 1);
    std::array<std::uint8_t, 4> reply{};
    EXPECT_FALSE(t.read(reply, 20)) << "the ping reply was purged";
    t.close();
}

// The lower rate needs FT230X at the start of the description and nowhere after it. "USB FT230X"
// has it at position 4 and "FT230X and FT230X" has it twice, so both get 6000000. The last case is
// longer than the 63 characters a listing returns.
TEST_F(Transport, ProbeRateFollowsTheBridgeDescription) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"FT230X Basic UART", 1000000}, {"FT230X", 1000000}, {"USB FT230X", 6000000},
        {"FT230X and FT230X", 6000000}, {"FT232H", 6000000}, {std::string(80, 'x'), 6000000},
    };
    for (const auto& [description, baud] : cases) {
        reset_simulator();
        auto& c = add_suit(1);
        c.description = description;
        EXPECT_TRUE(BusD2xx::is_device(0)) << description;
        EXPECT_EQ(c.bridge.baud_rate, baud) << description;
        EXPECT_FALSE(c.open) << "the probe closes its transport";
    }
}

// The probe writes the ping 1, 0 and wants four zero bytes back. Silence leads to another ping,
// five in all, while a wrong answer puts the stop byte 0x20 before the next ping. A device that
// ten stop bytes cannot silence is given up at once, without a second ping.
TEST_F(Transport, PingProbe) {
    struct probe_case {
        const char* name;
        std::array<std::uint8_t, 4> ping_reply;
        bool silent;
        bool streaming;
        bool keep_streaming;
        bool answer;
        bytes written;
        int stop_bytes;
    };
    const bytes ping{1, 0};
    const auto repeat = [](const bytes& b, int n) {
        bytes out;
        for (int i = 0; i < n; ++i) {
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    const probe_case cases[] = {
        {"controller", {0, 0, 0, 0}, false, false, false, true, ping, 0},
        {"silent device", {0, 0, 0, 0}, true, false, false, false, repeat(ping, 5), 0},
        {"wrong answer", {0, 0, 0, 1}, false, false, false, false, repeat({1, 0, 0x20}, 5), 5},
        {"still streaming", {0, 0, 0, 0}, false, true, false, true, {1, 0, 0x20, 1, 0}, 1},
        {"cannot be stopped",
         {0, 0, 0, 0},
         false,
         true,
         true,
         false,
         {1, 0, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
         10},
    };
    for (const auto& c : cases) {
        reset_simulator();
        auto& ctl = add_suit(2);
        ctl.ping_reply = c.ping_reply;
        ctl.faults.silent = c.silent;
        ctl.faults.streaming_at_open = c.streaming;
        ctl.faults.keep_streaming = c.keep_streaming;
        for (auto& node : ctl.nodes) {
            imu_settings_init(&node.settings);
            // The probe sends no settings, so the frame layout for the streaming cases is written
            // into the nodes directly.
            node.settings.channel_flags = 0x67;
        }
        EXPECT_EQ(BusD2xx::is_device(0), c.answer) << c.name;
        EXPECT_EQ(simulator.written(0), c.written) << c.name;
        EXPECT_EQ(ctl.stop_bytes, c.stop_bytes) << c.name;
    }
}

TEST_F(Transport, ALostDeviceIsNotAQuietOne) {
    // The wrong ping answer makes the probe stop the device; its next read fails in the driver.
    auto& c = add_suit(1);
    c.ping_reply = {0, 0, 0, 1};
    // One read succeeds and brings the wrong answer, and the read after the stop byte fails. A
    // wrong answer alone would be tried five times.
    c.faults.read_error_after = 1;
    EXPECT_FALSE(BusD2xx::is_device(0));
    EXPECT_EQ(simulator.written(0), (bytes{1, 0, 0x20})) << "no second attempt";
}

// Index 1 does not answer and index 3 has no readable serial number, so 0 and 2 remain, under
// their own indices. The 42 shows that old entries are cleared, which also happens when nothing is
// found.
TEST_F(Transport, ListsEveryControllerInIndexOrder) {
    add_suit(1);
    simulator.add_controller().faults.silent = true;
    add_suit(1);
    add_suit(1).serial_readable = false;
    std::vector<std::uint64_t> indices{42};
    EXPECT_TRUE(BusD2xx::list_pathname(indices));
    EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 2}));

    reset_simulator();
    EXPECT_FALSE(BusD2xx::list_pathname(indices));
    EXPECT_TRUE(indices.empty());
}

// Controllers without a readable serial number are passed over, but the first one that has it is
// the only candidate. If it stays silent, selection fails even though the next controller would
// answer.
TEST_F(Transport, AnyDeviceIsTheFirstWithASerialNumber) {
    add_suit(1).serial_readable = false;
    add_suit(1);
    BusD2xx t;
    ASSERT_TRUE(t.select_any_device());
    ASSERT_TRUE(t.open());
    EXPECT_TRUE(simulator.controller(1).open);
    t.close();

    reset_simulator();
    simulator.add_controller().faults.silent = true;
    add_suit(1);
    BusD2xx first_only;
    EXPECT_FALSE(first_only.select_any_device()) << "only the first listed bridge is probed";
}

TEST(FtdiBackend, ChoiceByName) {
    namespace d = QTX::usb::d2xx;
    EXPECT_EQ(d::parse_backend_kind("libftdi"), d::backend_kind::libftdi);
    EXPECT_EQ(d::parse_backend_kind("sim"), d::backend_kind::sim);
    EXPECT_EQ(d::parse_backend_kind("none"), d::backend_kind::none);
    EXPECT_EQ(d::parse_backend_kind(""), std::nullopt);
    EXPECT_EQ(d::parse_backend_kind("SIM"), std::nullopt);
}

TEST_F(Transport, ListingArguments) {
    auto& c = add_suit(1);
    c.description = "Bus Controller";
    c.serial = "SIM42";
    namespace d = QTX::usb::d2xx;
    char text[64];
    // When listing by index, the D2XX interface takes the device number in the pointer argument
    // itself: index(1) is the value 1 cast to a pointer, not an address to read.
    const auto index = [](std::uintptr_t i) { return reinterpret_cast<void*>(i); };
    EXPECT_EQ(d::FT_ListDevices(nullptr, nullptr, d::FT_LIST_NUMBER_ONLY), d::FT_INVALID_PARAMETER);
    EXPECT_EQ(d::FT_ListDevices(index(0), text, d::FT_LIST_BY_INDEX), d::FT_INVALID_PARAMETER);
    EXPECT_EQ(
        d::FT_ListDevices(index(0), nullptr, d::FT_LIST_BY_INDEX | d::FT_OPEN_BY_SERIAL_NUMBER),
        d::FT_INVALID_PARAMETER);
    EXPECT_EQ(d::FT_ListDevices(index(1), text, d::FT_LIST_BY_INDEX | d::FT_OPEN_BY_SERIAL_NUMBER),
              d::FT_DEVICE_NOT_FOUND);
    ASSERT_EQ(d::FT_ListDevices(index(0), text, d::FT_LIST_BY_INDEX | d::FT_OPEN_BY_SERIAL_NUMBER),
              d::FT_OK);
    EXPECT_STREQ(text, "SIM42");
    ASSERT_EQ(d::FT_ListDevices(index(0), text, d::FT_LIST_BY_INDEX | d::FT_OPEN_BY_DESCRIPTION),
              d::FT_OK);
    EXPECT_STREQ(text, "Bus Controller");
    // The call takes no buffer length, so callers must supply 64 bytes: 63 of the 100 characters
    // are copied and the terminator takes the last place.
    c.description = std::string(100, 'd');
    ASSERT_EQ(d::FT_ListDevices(index(0), text, d::FT_LIST_BY_INDEX | d::FT_OPEN_BY_DESCRIPTION),
              d::FT_OK);
    EXPECT_EQ(std::string(text), std::string(63, 'd')) << "cut to the buffer, terminated";
}

TEST(FtdiBackend, NoneHasNoDevices) {
    namespace d = QTX::usb::d2xx;
    // Without a fixture the test selects its backend itself. The choice outlasts the test, hence
    // the return to sim at the end.
    d::select_backend(d::backend_kind::none);
    // The 99 shows that the call writes the zero itself. Having no devices is a successful
    // listing, while opening one is an error.
    d::DWORD count = 99;
    EXPECT_EQ(d::FT_ListDevices(&count, nullptr, d::FT_LIST_NUMBER_ONLY), d::FT_OK);
    EXPECT_EQ(count, 0u);
    d::FT_HANDLE handle = nullptr;
    EXPECT_NE(d::FT_Open(0, &handle), d::FT_OK);
    EXPECT_EQ(handle, nullptr);
    std::vector<std::uint64_t> indices{1};
    EXPECT_FALSE(BusD2xx::list_pathname(indices));
    EXPECT_TRUE(BusClient::EnumerateDevice().empty());
    BusClient client;
    EXPECT_FALSE(client.connect(-1));
    d::DWORD got = 0;
    std::uint8_t buffer[4];
    EXPECT_EQ(d::FT_Read(nullptr, buffer, 4, &got), d::FT_INVALID_HANDLE);
    d::select_backend(d::backend_kind::sim);
}

} // namespace
} // namespace bus_test
