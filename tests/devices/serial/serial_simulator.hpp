#pragma once

// A simulated single-sensor serial device behind a pseudo-terminal. It plays the device's side of
// the line: the stop command, the identification request, the configuration record commands and
// the packet stream, and it can be pulled out mid-stream. It answers at once; only the host side
// keeps its pauses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace QTX::usb::test {

inline constexpr std::size_t sim_record_size = 256;

// What the simulated device does.
struct device_script {
    // Sent after the identification request; the noise goes first.
    std::string identification = "QTX IMU v1.0\r\n";
    std::string noise_before_identification;
    // The stored configuration record, answered to "rrr" and replaced by "www".
    std::vector<unsigned char> record = std::vector<unsigned char>(sim_record_size, 0);
    // Data bytes of the stream packets (each goes out after a '1' byte), repeated in turn.
    std::vector<std::string> packets;
    // Bytes sent when the stream starts, before the first packet (a torn packet, say).
    std::string stream_prefix;
    // The device is already streaming when the host opens it.
    bool streaming_at_start = false;
    // Time between packets.
    std::chrono::microseconds packet_interval{1000};
    // The device is pulled out as soon as it receives the stop command.
    bool vanish_on_stop = false;
};

class serial_simulator {
public:
    explicit serial_simulator(device_script script);
    ~serial_simulator();
    serial_simulator(const serial_simulator&) = delete;
    serial_simulator& operator=(const serial_simulator&) = delete;

    // The terminal device the host opens; empty when no pseudo-terminal could be made.
    const std::string& path() const { return path_; }

    // Every byte the host has sent so far.
    std::string received() const;
    std::vector<unsigned char> record() const;
    bool streaming() const { return streaming_; }
    // Bounded waits for what the device thread does after the host's call has returned: the
    // device has received this many bytes in all, has stored this many written records in all,
    // has left the stream.
    bool wait_received(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_records(std::size_t count, std::chrono::milliseconds limit) const;
    bool wait_stopped(std::chrono::milliseconds limit) const;

    // Sends bytes at once, whatever the device's state (line noise, a stray answer).
    void inject(const std::string& bytes);
    // Stops (or resumes) taking bytes off the line, so that what the host sends backs up.
    void hold_input(bool hold) { holding_ = hold; }
    // The line's terminal settings as the host left them.
    termios line_settings() const;

    // Pulls the device out: the host's terminal hangs up.
    void remove();
    // Waits (bounded) until the device is gone.
    bool wait_removed(std::chrono::milliseconds limit) const;

private:
    void run();
    void take(unsigned char byte);
    void send(const std::string& bytes);
    void send_packet();

    device_script script_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1;

    template <typename Done> bool wait_for(Done done, std::chrono::milliseconds limit) const;

    mutable std::mutex mutex_;
    std::string received_;
    std::vector<unsigned char> record_;
    std::size_t records_stored_ = 0;

    // Command parser state.
    std::string command_;
    std::vector<unsigned char> incoming_record_;
    bool receiving_record_ = false;
    std::string start_arguments_;
    bool receiving_start_ = false;

    std::atomic<bool> streaming_{false};
    std::size_t next_packet_ = 0;
    std::chrono::steady_clock::time_point last_packet_{};
    std::atomic<bool> quit_{false};
    std::atomic<bool> removed_{false};
    std::atomic<bool> holding_{false};
    std::atomic<bool> gone_{false};
    std::mutex inject_mutex_;
    std::string injected_;
    std::thread thread_;
};

// Encoders of the device's side, written from the wire formats, for scripting packets.

// Readings c0..c8 = 100, 200, ... 900: every layout's shuffle and mirror shows in the result.
inline constexpr int readings[9] = {100, 200, 300, 400, 500, 600, 700, 800, 900};

// A 15-byte packet of the 12-bit device types: nine readings c0..c8 (0..4095) and a 12-bit
// temperature word; the first 14 bytes alone are the packet of types 0 and 1.
std::string pack_readings_12bit(const int (&c)[9], int temperature_word);
// Little-endian 16-bit words, the packets of types 7 to 16.
std::string pack_words(const std::vector<std::int16_t>& words);

// A first-generation record: name field, the value byte count, one or two sets of 25 floats.
std::vector<unsigned char> make_record(const std::string& name_field,
                                       const std::vector<float>& values,
                                       const std::vector<float>& default_values);
// A second-generation record: name field, 100, 25 floats, CRC-32 of bytes 0..123 at 124.
std::vector<unsigned char> make_record_c01(const std::string& name_field,
                                           const std::vector<float>& values);
std::uint32_t record_word(const std::vector<unsigned char>& record, std::size_t offset);
float record_float(const std::vector<unsigned char>& record, std::size_t index);
// The standard CRC-32, bit by bit.
std::uint32_t sim_crc32(const unsigned char* data, std::size_t size);

// No device names mapped to types: the type follows from the name alone.
inline const std::map<std::string, std::string> no_type_names;

inline std::vector<char> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

} // namespace QTX::usb::test
