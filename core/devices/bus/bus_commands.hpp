#pragma once

// The controller's command codes and time-outs, shared by the client's request and streaming
// halves.

#include <cstdint>

namespace QTX::usb::bus_commands {

inline constexpr std::uint8_t ping = 1;
inline constexpr std::uint8_t enumerate = 2;
inline constexpr std::uint8_t read_eeprom = 3;
inline constexpr std::uint8_t write_eeprom = 4;
inline constexpr std::uint8_t start = 5;
inline constexpr std::uint8_t power_mode = 6;
inline constexpr std::uint8_t led = 7;
inline constexpr std::uint8_t settings = 8;
inline constexpr std::uint8_t timestep = 9;
inline constexpr std::uint8_t status = 10;
inline constexpr std::uint8_t self_test = 11;
inline constexpr std::uint8_t read_controller_eeprom = 14;
inline constexpr std::uint8_t write_controller_eeprom = 15;
inline constexpr std::uint8_t rtc_calibrate = 16;
inline constexpr std::uint8_t rtc_test_calibration = 17;

// Single command bytes while streaming: command | 5-bit argument.
inline constexpr std::uint8_t stream_command_bits = 0xE0;
inline constexpr std::uint8_t stream_stop = 0x20;
inline constexpr std::uint8_t stream_led = 0x40;
inline constexpr std::uint8_t stream_sample_flags = 0x60;

inline constexpr std::uint64_t timeout_ms = 5000;
inline constexpr std::uint64_t ping_timeout_ms = 50;
inline constexpr std::uint64_t rtc_timeout_ms = 40000;
inline constexpr std::uint64_t stop_read_timeout_ms = 50;

// The header that starts every frame.
inline constexpr std::uint64_t frame_header_bytes = 9;
// A controller period this short or shorter counts as unknown.
inline constexpr double min_period = 1e-6;

// Node ids are 0..63.
inline constexpr std::uint64_t node_id_limit = 64;
inline constexpr std::uint64_t max_nodes = 63;

} // namespace QTX::usb::bus_commands
