#pragma once

// A simulated bus controller behind simulated FTDI bridges, serving the "sim" backend of the
// FT_ calls. It speaks the controller's wire protocol from the device side: two-byte requests
// with their replies, write commands with their acknowledgements and payloads, single command
// bytes while streaming, and frames laid out as the controller sends them. It keeps its own
// encoding of everything it sends, so a misreading of the protocol on the host side shows up
// as a mismatch instead of being shared.
//
// Pacing: `immediate` answers at once and makes frames as fast as the host reads them (one
// read never waits; a read with a time-out of T may take up to T worth of frames); `real_time`
// makes one frame per controller period on the wall clock, so a host can run against a
// simulated suit. Fault knobs make it misbehave in the ways real hardware does.

#include "devices/bus/ftd2xx.hpp"
#include "devices/records/imu_types.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace QTX::usb::sim {

using d2xx::DWORD;
using d2xx::FT_STATUS;

// What a node sends in every frame. Sensor values are in physical units (the controller scales
// them by the node's ranges in the half-float form).
struct node_values {
    float gq[4] = {1, 0, 0, 0};
    float gdq[4] = {1, 0, 0, 0};
    float la[3] = {0, 0, 0};
    float em = 0;
    float pressure[2] = {0, 0};
    float sensor[9] = {0, 0, 1, 0.25f, 0, -0.5f, 0, 0, 0};
    std::int16_t raw[9] = {0, 0, 16384, 1000, 0, -2000, 0, 0, 0};
    std::uint32_t extra[3] = {0, 0, 0};
};

struct sim_node {
    std::uint8_t id = 0;
    std::uint8_t chain = 0;
    imu_eeprom_t eeprom{};
    node_values values;
    // What the host sent.
    imu_settings_t settings{};
    bool has_settings = false;
    int self_test_mode = -1;
};

struct sim_faults {
    bool silent = false;     // answers nothing at all: not a controller
    bool open_error = false; // the bridge cannot be opened
    // FT_Read fails once this many reads were made since the bridge was opened: unplugged.
    std::optional<std::size_t> read_error_after;
    // FT_Read fails once this many frames were sent since the stream began.
    std::optional<std::uint64_t> read_error_after_frames;
    bool write_error = false;        // FT_Write fails
    bool close_error = false;        // FT_Close reports a failure (the bridge is closed anyway)
    bool keep_streaming = false;     // ignores the stop byte
    bool streaming_at_open = false;  // left streaming by an earlier host
    std::set<std::uint8_t> no_reply; // request codes not answered
    // Replies that replace the next requests' replies, one per request (an empty one: silence).
    std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> replies;
    std::map<std::uint8_t, std::uint8_t> first_ack;  // write commands: first ack byte
    std::map<std::uint8_t, std::uint8_t> second_ack; // write commands: second ack byte
    std::map<std::uint64_t, std::uint8_t> header;    // frame number -> header byte
    std::uint64_t zero_frames = 0;                   // all-zero frames after start
    std::optional<std::pair<std::uint64_t, std::size_t>> truncate; // frame number, bytes sent
    std::optional<std::uint64_t> quiet_after;                      // no frames after this many
    std::uint8_t line_status = 0;                                  // modem status bits 8..15
    // Sent once the stream begins, in place of every frame; then silence. For byte streams no
    // controller would lay out (any length, any header, any values).
    std::optional<std::vector<std::uint8_t>> stream;
};

// The bridge settings the host applied, as the simulator saw them.
struct bridge_settings {
    DWORD baud_rate = 0;
    std::uint16_t flow = 0;
    DWORD read_timeout = 0;
    DWORD write_timeout = 0;
    int set_timeouts_calls = 0;
    std::uint8_t latency = 0;
    DWORD in_transfer_size = 0;
    std::uint8_t word_length = 0;
    std::uint8_t stop_bits = 0xFF;
    std::uint8_t parity = 0xFF;
    int purges = 0;
};

// The bytes a bridge holds for the host: appended at the back, taken from the front, with its
// storage kept between frames.
class byte_queue {
public:
    std::size_t size() const { return bytes_.size() - head_; }
    void clear() {
        bytes_.clear();
        head_ = 0;
    }
    void push(std::uint8_t byte) { push(&byte, 1); }
    void push(const std::uint8_t* data, std::size_t n);
    // Moves up to n bytes to out; returns how many.
    std::size_t pop(std::uint8_t* out, std::size_t n);

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;
};

struct sim_controller {
    std::string description = "Bus Controller";
    std::string serial = "SIM00001";
    bool serial_readable = true;
    std::array<std::uint8_t, 4> ping_reply{0, 0, 0, 0};
    imu_controller_eeprom_t eeprom{};
    std::vector<sim_node> nodes;
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
    std::int32_t rtc_result = 0;
    sim_faults faults;
    // Every frame repeats the bytes of the first one: no encoding per frame (for benchmarks;
    // later changes to node values and header scripts are not seen).
    bool repeat_frames = false;

    // What the host did; read these in tests.
    bridge_settings bridge;
    bool open = false;
    bool streaming = false;
    int start_argument = -1;
    int led = -1;
    int power_mode = -1;
    int sample_flags = -1;
    int stop_bytes = 0;
    std::size_t reads = 0;
    imu_controller_timestep_t timestep{};
    std::uint64_t frames_sent = 0;
    // Bytes the bridge holds for a host that does not read in time. A frame that finds it full
    // is lost whole, and the line status reports an overrun until the host next asks for it.
    std::size_t bridge_buffer = std::size_t{1} << 20;
    // Frames lost to a full bridge since the stream began.
    std::uint64_t frames_lost = 0;

    // A node with the EEPROM defaults of a hardware version and a right checksum.
    sim_node& add_node(std::uint8_t id, std::uint8_t chain, int hardware_version,
                       std::int32_t device_flags = 0);
    sim_node* find_node(std::uint8_t id);
    // Bytes of one frame as this controller lays it out for the settings it holds.
    std::size_t frame_size() const;

private:
    friend class bus_simulator;
    byte_queue out_;
    std::vector<std::uint8_t> frame_;
    bool frame_cached_ = false;
    bool stream_sent_ = false;
    std::vector<std::uint8_t> request_;
    int pending_write_ = -1; // command code awaiting its payload
    int pending_argument_ = 0;
    std::size_t pending_size_ = 0;
    std::chrono::steady_clock::time_point stream_start_{};
    bool overrun_ = false;
};

struct traffic_entry {
    std::size_t device = 0;
    bool to_device = true;           // a write by the host; else a read
    DWORD requested = 0;             // reads: bytes asked for
    std::vector<std::uint8_t> bytes; // written, or returned
};

class bus_simulator {
public:
    enum class pacing { immediate, real_time };

    // A simulator holding the demonstration suit (load_demonstration_suit).
    bus_simulator();
    bus_simulator(const bus_simulator&) = delete;
    bus_simulator& operator=(const bus_simulator&) = delete;

    // No devices, immediate pacing, an empty traffic log that does not record.
    void reset();
    // One controller with six nodes on two chains, paced in real time.
    void load_demonstration_suit();
    // A controller with default EEPROM and no nodes; the reference stays valid until reset.
    sim_controller& add_controller();
    sim_controller& controller(std::size_t index);
    std::size_t size() const;
    void set_pacing(pacing p);

    std::vector<traffic_entry> traffic() const;
    void clear_traffic();
    // Whether reads and writes are logged (for tests; off after reset, so that long runs and
    // benchmarks neither grow the log nor allocate for it).
    void set_traffic_log(bool on);
    // Every byte the host wrote to one device, in order.
    std::vector<std::uint8_t> written(std::size_t device) const;
    // FT_Read calls made on one device.
    std::size_t reads(std::size_t device) const;

    // The bridge side, used by the sim backend.
    FT_STATUS open(std::size_t device);
    FT_STATUS close(std::size_t device);
    FT_STATUS read(std::size_t device, std::uint8_t* buffer, DWORD size, DWORD* count);
    FT_STATUS write(std::size_t device, const std::uint8_t* buffer, DWORD size, DWORD* count);
    FT_STATUS purge(std::size_t device);
    FT_STATUS modem_status(std::size_t device, DWORD* status);
    // Runs a change of the bridge settings under the simulator's lock.
    template <typename F> FT_STATUS configure(std::size_t device, F&& change) {
        std::lock_guard lock(mutex_);
        if (device >= controllers_.size()) {
            return d2xx::FT_DEVICE_NOT_FOUND;
        }
        change(controllers_[device]->bridge);
        return d2xx::FT_OK;
    }

private:
    void receive(sim_controller& c, std::uint8_t byte);
    void handle_request(sim_controller& c, std::uint8_t code, std::uint8_t argument);
    void handle_payload(sim_controller& c, std::uint8_t code, std::uint8_t argument,
                        const std::vector<std::uint8_t>& payload);
    void handle_stream_byte(sim_controller& c, std::uint8_t byte);
    void begin_stream(sim_controller& c, std::uint8_t argument);
    // Makes the frames that are due; `wanted` is the byte count an immediate read asks for.
    void produce(sim_controller& c, std::size_t wanted, DWORD timeout_ms);
    void emit_frame(sim_controller& c);
    bool logging() const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<sim_controller>> controllers_;
    std::vector<traffic_entry> traffic_;
    bool log_traffic_ = false;
    pacing pacing_ = pacing::immediate;
};

// The simulator the "sim" backend serves; tests configure it in-process.
bus_simulator& simulator();

} // namespace QTX::usb::sim
