#include "devices/bus/ftd2xx_backend.hpp"
#include "devices/bus/libftdi_fake.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace {

namespace d2xx = QTX::usb::d2xx;

// The libftdi backend against the stand-in session of libftdi_fake: no USB needed.
class LibftdiBackend : public testing::Test {
protected:
    void SetUp() override { libftdi_fake::reset(3); }
    void TearDown() override {
        EXPECT_TRUE(libftdi_fake::faults().empty())
            << testing::PrintToString(libftdi_fake::faults());
    }

    d2xx::backend& backend = d2xx::libftdi_backend();
};

TEST_F(LibftdiBackend, AnOpenBridgeKeepsTheSessionItWasFoundIn) {
    std::unique_ptr<d2xx::device> device;
    ASSERT_EQ(backend.open(1, device), d2xx::FT_OK);
    EXPECT_EQ(libftdi_fake::handles_open(), 1u);
    EXPECT_EQ(libftdi_fake::contexts_alive(), 1u) << "the open bridge's session, nothing else";

    // Listing while a bridge is open uses sessions of its own and leaves the open one alone.
    d2xx::DWORD count = 0;
    EXPECT_EQ(backend.count(&count), d2xx::FT_OK);
    EXPECT_EQ(count, 3u);
    char text[d2xx::FT_LIST_STRING_SIZE];
    EXPECT_EQ(backend.describe(2, d2xx::FT_OPEN_BY_SERIAL_NUMBER, text), d2xx::FT_OK);
    EXPECT_STREQ(text, "bridge 2");
    EXPECT_EQ(libftdi_fake::contexts_alive(), 1u);

    EXPECT_EQ(device->close(), d2xx::FT_OK);
    device.reset();
    EXPECT_EQ(libftdi_fake::handles_open(), 0u);
    EXPECT_EQ(libftdi_fake::contexts_alive(), 0u);
}

TEST_F(LibftdiBackend, AFailedOpenLeavesNoSessionBehind) {
    std::unique_ptr<d2xx::device> device;
    EXPECT_EQ(backend.open(3, device), d2xx::FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(libftdi_fake::contexts_alive(), 0u);

    // A bridge that is already open is refused without touching its session.
    ASSERT_EQ(backend.open(0, device), d2xx::FT_OK);
    std::unique_ptr<d2xx::device> second;
    EXPECT_EQ(backend.open(0, second), d2xx::FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(libftdi_fake::contexts_alive(), 1u);
    device.reset(); // destroying an open bridge closes it before its session ends
    EXPECT_EQ(libftdi_fake::handles_open(), 0u);
    EXPECT_EQ(libftdi_fake::contexts_alive(), 0u);
}

} // namespace
