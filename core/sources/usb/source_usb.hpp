#pragma once

#include "devices/serial/client.hpp"
#include "shared_data/plugin/source_base.hpp"
#include "sources/source_slots.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace QTX::veltra {
class shared_data;
}

namespace QTX::veltra::source {

// Start bytes by rate index (50, 60, ... samples per second) of the single-sensor devices.
inline constexpr std::array<unsigned char, 6> DelayByte_v8{244, 164, 107, 64, 31, 5};
inline constexpr std::array<unsigned char, 6> DelayByte_v7{222, 151, 99, 61, 31, 7};
inline constexpr std::array<unsigned char, 6> DelayByte_v6{139, 93, 60, 35, 16, 1};
inline constexpr std::array<unsigned char, 8> DelayByte_v2{130, 95, 71, 52, 38, 26, 16, 9};

// Device names read "ABC-DEFGH": the third character '1' marks an accelerometer-only device,
// the fifth the hardware generation.
bool is_accel_node(const std::string& name);
std::uint64_t parse_version(const std::string& name);
// The serial port an option name gives ("ttyUSB3", "COM7", "cu.serial-2",
// "cu.SLAB_USBtoUART4", "5"); `port` is kept when the name holds no number. True when the name
// was read to its end.
bool parse_port_option(const std::string& name, int& port);

// One sensor of the older single-sensor kind on a USB serial port: one node, raw A, M, G.
class usb : public plugin::implementation<base> {
public:
    explicit usb(std::shared_ptr<shared_data> hub);
    ~usb() override;
    usb(const usb&) = delete;
    usb& operator=(const usb&) = delete;

    VELTRA_SOURCE_SLOTS;

    // The start byte for a sample period on this device.
    unsigned char rate_byte(double period) const;

private:
    // Lets tests set the hardware version that only a device would give.
    friend struct usb_test_access;

    void log_client_error() const;

    std::unique_ptr<QTX::usb::Client> client_;
    bool accel_ = false;
    std::uint64_t hardware_version_ = 0;
    // Reused for every packet.
    std::vector<short> packet_;
};

} // namespace QTX::veltra::source
