#pragma once

// The host side of the bus controller protocol. Outside streaming every command is a two-byte
// request {code, argument} answered by a reply, or acknowledged and followed by a payload. While
// streaming the host sends single command bytes and reads one frame per controller period.
// The client is driven from one thread at a time and holds no lock.

#include "devices/bus/bus_d2xx.hpp"
#include "devices/records/imu_types.hpp"
#include "foundation/data_node.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace QTX::usb {

class BusClient {
public:
    // Controller LED states, sent as one byte (the controller knows further values).
    enum class led_status : std::uint8_t {
        off = 0,
        idle = 3,
        connected = 4,
        streaming = 5,
        source_active = 6,
        start_failed = 7,
        error = 8,
    };
    // Controller power modes, sent as one byte.
    enum class power_mode : std::uint8_t { after_bad_packets = 2 };
    // Node self-test modes, sent as one byte.
    enum class self_test_mode : std::uint8_t { off = 0 };

    struct node_info {
        std::uint64_t id = 0;
        std::uint64_t chain = 0; // 0 bottom chain, 1 top chain
        imu_settings_t settings{};
        std::uint64_t num_bytes = 0;
    };

    // Error codes of the streaming operations.
    static constexpr std::int32_t error_none = 0;
    static constexpr std::int32_t error_node_dropped = 1;
    static constexpr std::int32_t error_timestep_too_short = 2;
    static constexpr std::int32_t error_bad_header = 3;
    static constexpr std::int32_t error_read = 4;

    using frame_type = std::map<std::uint64_t, track::basic_data_node<double>>;
    using node_list = std::vector<std::pair<std::uint64_t, std::string>>;

    BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;
    ~BusClient();

    // Opens the controller at an FTDI index, or the first suitable one when index < 0.
    bool connect(int index);
    // The FTDI indices of every controller present, each with an empty name.
    static node_list EnumerateDevice();
    // The nodes on the controller, by ascending id, named "Node01".."Node64".
    bool enumerate(node_list& nodes);

    bool read_eeprom(std::uint64_t node, imu_eeprom_t& eeprom);
    bool write_eeprom(std::uint64_t node, const imu_eeprom_t& eeprom);
    bool read_controller_eeprom(imu_controller_eeprom_t& eeprom);
    bool write_controller_eeprom(const imu_controller_eeprom_t& eeprom);
    bool set_settings(std::uint64_t node, const imu_settings_t& settings);
    bool set_controller_timestep(const imu_controller_timestep_t& timestep);
    bool get_controller_status(imu_controller_status_t& status);
    bool set_controller_power_mode(power_mode mode);
    bool set_controller_led(led_status state);
    bool get_controller_led(led_status& state) const;
    bool set_self_test_mode(std::uint64_t node, self_test_mode mode);
    bool run_controller_rtc_calibrate(std::int32_t& result);
    bool run_controller_rtc_test_calibration(std::int32_t& result);
    std::string get_uuid() const;
    bool set_controller_pressure_reference(double hpa);

    bool is_connected() const;
    bool is_reading() const;
    std::uint64_t num_bad_packet() const { return bad_packets_; }
    std::int32_t get_error_code() const { return error_code_; }
    std::string get_error_string() const;

    // Streaming.
    bool start(const std::map<std::uint64_t, imu_settings_t>& settings);
    bool read_frame(frame_type& frame);
    bool readBytes(std::vector<std::uint8_t>& buffer);
    bool send_command_streaming(std::uint8_t command, std::uint8_t argument);
    bool set_sample_flags(std::int32_t flags);
    bool stop();
    bool is_overrun();

    // Barometer: raw words to hPa and degrees Celsius with the controller's calibration words.
    bool compute_atm(std::uint32_t d1, std::uint32_t d2, double& pressure,
                     double& temperature) const;
    // Barometric elevation in metres against the pressure reference.
    double compute_elevation(double pressure) const;

    bool close();
    void clear();

    // Bytes of one frame while streaming, padding included; 0 otherwise.
    std::size_t frame_size() const { return frame_buffer_.size(); }
    std::uint64_t frame_padding() const { return frame_padding_; }

private:
    bool send_command_read(std::uint8_t code, std::uint8_t argument, std::span<std::uint8_t> reply,
                           std::uint64_t timeout_ms);
    bool send_command_write(std::uint8_t code, std::uint8_t argument,
                            std::span<const std::uint8_t> payload, std::uint64_t timeout_ms);
    bool run_rtc(std::uint8_t code, std::int32_t& result);
    bool send_start(std::uint8_t argument, std::uint64_t total);
    bool flush_frames();
    // Ends a start whose flush read nothing: read error code, the text, the stream stopped.
    bool give_up_flush(const char* text);
    bool decode_node(const node_info& node, track::basic_data_node<double>& sample,
                     std::size_t& offset, double pressure, double temperature,
                     double elevation) const;

    std::unique_ptr<BusD2xx> transport_;
    std::vector<std::uint8_t> frame_buffer_;
    std::uint64_t frame_padding_ = 0;
    std::uint64_t bad_packets_ = 0;
    std::int32_t error_code_ = 0;
    std::string error_text_;
    std::vector<node_info> nodes_;
    imu_controller_eeprom_t eeprom_{};
    led_status led_ = led_status::off;
    double pressure_reference_ = 1013.25;
    double controller_period_ = 0.01;
};

// A fresh sample for a node: its channels from the node's settings, identity orientations, and
// "dt" = time_step when with_time_step.
track::basic_data_node<double> make_data_node(std::uint64_t id, const imu_settings_t& settings,
                                              bool with_time_step, double time_step);

// Sensor and raw values per sample: 9 when the sample carries "m" (respectively "M"), else 3.
int num_channel_sensor(const track::basic_data_node<double>& sample);
int num_channel_raw(const track::basic_data_node<double>& sample);

} // namespace QTX::usb
