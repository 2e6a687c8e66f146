#pragma once

// The terminal-device transport of the single-sensor serial device: a raw-mode tty at a fixed set
// of line speeds, whole-block reads and writes with per-call time-outs, and the device's start-up
// handshake (silence the stream, identify, read the 256-byte configuration block).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QTX::usb {

inline const std::string ConnectResponseHead = "QTX";
inline const std::string ConnectResponseTail = "\r\n";
inline const std::string ConnectResponseIMU = "QTX IMU v1.0\r\n";
inline const std::string ReadCommand = "rrr";
inline const std::string WriteCommand = "www";
inline const std::string StopCommand = ")";

// Every stream packet begins with this byte.
inline constexpr char serial_packet_sync = '1';
// Time-outs and pauses of the device's protocol, in milliseconds.
inline constexpr unsigned long serial_command_timeout = 5000;
inline constexpr unsigned long serial_quiet_timeout = 50;
inline constexpr unsigned long serial_command_pause = 20;
inline constexpr unsigned long serial_stop_pause = 50;
// The device's configuration block and the name field at its start.
inline constexpr std::size_t serial_record_size = 256;
inline constexpr std::size_t serial_name_field_size = 16;
// Bytes a search or a drain looks at before it gives up on a device that never goes quiet.
inline constexpr int serial_scan_limit = 10240;

// Texts of Serial::get_error_string, indexed by the error code.
extern const std::array<std::string, 14> ErrorCodeDescription;

inline constexpr int serial_error_none = 0;
inline constexpr int serial_error_stream = 7;       // the handshake failed
inline constexpr int serial_error_closed_read = 10; // a read on a closed port
inline constexpr int serial_error_device_gone = 12; // the device went away; the port is closed

// The terminal's VTIME (tenths of a second) for a per-gap read time-out in milliseconds.
unsigned char vtime_for_timeout(unsigned long timeout) noexcept;

// The device type number that the device's name selects (packet size and value layout).
std::uint64_t device_type_from_name(const std::string& name) noexcept;

// Sleeps for the given milliseconds, resuming after signals; nothing for 0 or less.
void sleep_millisecond(const int& milliseconds);

class Serial {
public:
    // One candidate device of the enumeration.
    struct enumerated_device {
        std::string name;
        std::string type_name;
        std::string path;
        std::int32_t port_number = -1;
        std::int32_t baud_rate = 0;
    };

    Serial();
    virtual ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    bool is_open() const { return descriptor != 0; }

    bool open(const std::string& name, int port_number, const std::string& path, bool flag,
              const std::map<std::string, std::string>& type_names, const unsigned long& baud_rate);

    // The start-up handshake that open runs once the line is set up.
    virtual bool initialize();
    // Silences a device that streams packets beginning with sync by sending it message; true
    // once the line is quiet.
    virtual bool stop_reading(const std::string& message, unsigned char sync);

    // Fills all of data; bytes of a read that fell short are handed out first next time.
    bool read(std::vector<char>& data, const unsigned long& timeout);
    bool write(const std::vector<char>& data, const unsigned long& timeout,
               const unsigned long& delay);
    // Sends the message byte by byte, each byte followed by the delay.
    bool write_message(const std::string& message, const unsigned long& timeout,
                       const unsigned long& delay);

    unsigned long bytes_available();
    bool flush();
    void clear();
    bool close();

    int get_error_code() const { return error_code; }
    const std::string& get_error_string() const;

    // True when the last read that fell short did so because the line stayed silent for its
    // time-out, false when it failed or the device hung up.
    bool read_timed_out() const { return last_read_timed_out; }

    const std::string& get_device_name() const { return device_name; }
    const std::string& get_type_name() const { return type_name; }
    const std::string& get_device_path() const { return device_path; }
    std::uint64_t get_port_number() const { return port_number; }
    std::uint64_t get_baud_rate() const { return baud_rate; }
    const std::string& get_identification() const { return identification; }
    const std::string& get_configuration() const { return configuration; }
    std::uint64_t get_device_type() const { return device_type; }
    std::uint64_t get_packet_length() const { return packet_length; }
    std::uint64_t get_applied_timeout() const { return applied_timeout; }
    std::size_t get_held_byte_count() const { return held_bytes.size(); }

    // The candidate devices for a request: one direct entry when it names a path or a port,
    // else the first terminal device under the device folder that passes the handshake.
    static std::vector<enumerated_device>
    enumerate_device(const std::string& name, int port_number, const std::string& path, bool flag,
                     const std::map<std::string, std::string>& type_names,
                     const unsigned long& baud_rate);

protected:
    std::string device_name;
    std::string type_name;
    std::string device_path;
    std::uint64_t port_number = 0;
    std::uint64_t baud_rate;
    std::string identification;
    std::string configuration;
    std::uint64_t device_type = 0;
    std::uint64_t packet_length = 0;
    bool flow_control = false;
    int descriptor = 0;
    int error_code = serial_error_none;
    std::uint64_t applied_timeout = 0;
    std::vector<char> held_bytes;

private:
    bool open_line(const std::string& path);
    void apply_timeout(unsigned long timeout);
    // Writes all of data unless the line takes no byte for the time-out; false on a shortfall.
    bool send_within(const std::vector<char>& data, unsigned long timeout);
    bool hung_up() const;
    void drop_vanished_device();
    bool receive_identification();
    // After a sync byte: the packet stride the stream shows (1 when none fits, 0 when a read
    // fell short), with the line left at the start of the next packet.
    int measure_stride(char sync, int& counted);
    bool fail_handshake();

    bool last_read_timed_out = false;
};

} // namespace QTX::usb
