#pragma once

// A stand-in for another unit's device data service on 127.0.0.1: it greets, answers the
// remote-bus commands, streams frames and records what it receives, with knobs for the faults a
// real unit or network shows. It builds and reads its texts on its own (property trees, its own
// escaping, its own digest and Base64 calls), never through the product's codec, so that a
// fault there cannot hide behind the same fault here.

#include "foundation/data_node.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace QTX::veltra {
class shared_data;
}

namespace remote_unit_test {

using node_sample = QTX::track::basic_data_node<double>;

// One sensor node of the emulated unit; `mask` is every channel it can stream.
struct emulated_node {
    std::uint64_t key;
    std::string id;
    int mask;
};

// What one frame holds: the samples of the nodes, in node order, for the frame's index.
using frame_generator = std::function<void(std::uint64_t index, std::vector<node_sample>& nodes)>;

// Every value a deterministic function of frame, node and value slot: (node + 1) * 100 + slot +
// frame % 100, so that it fits a signed 16-bit word and a float exactly.
double synthetic_value(std::uint64_t frame, std::size_t node, std::size_t slot);
frame_generator synthetic_frames();
// Plays the frames of a recorded take (its information file), from the first again after the
// last; samples are matched to the nodes by key.
frame_generator take_frames(const std::filesystem::path& info_file);

struct received_message {
    // The payload as it arrived.
    std::string text;
    // The element or "type" member: "command", "configurable" for the raw channel request, ...;
    // empty when the payload does not parse.
    std::string type;
    std::string name;
    std::map<std::string, std::string> entries;
};

// How a unit hangs up: closing its side (the client reads the end of the stream) or resetting
// the connection.
enum class hang_up_kind { close, reset };

// `replayed`: the emulator's `replayed_handshake` whatever the challenge, as a recording would.
enum class handshake_answer { right, wrong, missing, replayed };

struct emulator_options {
    // Where it listens, read when it is made: any loopback address, port 0 for a free one.
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    // The greeting's version text; none sends no greeting at all.
    std::optional<std::string> version = std::string("4.2.0");
    // Sent as the greeting instead of the one built from `version`, when not empty.
    std::string greeting_text;
    // The form of every answer; by default JSON from version 3 on, as units answer.
    std::optional<bool> json;

    std::string hostname = "unit7";
    std::string serial_number = "KV-0007";
    std::string uuid = "5a0c8e2e-6f3b-4c1d-9a7e-2b4d6f8a0c1e";
    // The connect answer's "mask" entry; empty leaves it out.
    std::string mask;
    handshake_answer handshake = handshake_answer::right;
    std::string replayed_handshake;
    // The hub whose settings give the handshake pair; without one the built-in pair.
    std::shared_ptr<QTX::veltra::shared_data> hub;

    std::vector<emulated_node> nodes{{1, "Node01", 0x7f87713}, {2, "Node02", 0x7f87713}};
    // The answer to "read"; empty: a configuration document listing a controller and the nodes.
    std::string device_document;
    // The answer to "tree"; none sends an empty message in its place.
    std::optional<std::string> tree_document =
        std::string(R"({"items": [{"id": "Hips"}, {"id": "Spine", "parent_id": "Hips"}, )"
                    R"({"id": "Head", "parent_id": "Spine"}]})");

    // Frames of a start without a mask: the values of these channels per node, as signed 16-bit
    // words (by default for versions before 2.4) or as floats.
    int block_mask = 0xF000;
    std::optional<bool> block16;
    double frame_rate = 200.0;
    frame_generator frames = synthetic_frames();
    // Frames still sent after "stop" before its answer.
    int leftover_frames = 0;

    // Faults.
    // The unit hangs up as soon as it accepts, before its greeting.
    bool hang_up_at_accept = false;
    // How it hangs up there.
    hang_up_kind hang_up = hang_up_kind::close;
    // Commands answered by resetting the connection.
    std::set<std::string> reset_on;
    // The greeting's length prefix instead of its own, and nothing after it.
    std::optional<std::uint32_t> greeting_length;
    // The greeting goes out in two parts, cut in the middle of its payload, this long apart.
    std::chrono::milliseconds greeting_pause{0};
    // After "start" the unit reads nothing more while it streams, with a receive buffer kept
    // small, so that the client's writes soon find no room.
    bool deaf_after_start = false;
    // Not empty: right after its greeting the unit sends the "Error" state with this message and
    // closes, reading nothing, as a unit that refuses every client would.
    std::string refuse_after_greeting;
    // Commands answered by the "Error" state with this message ("read" and "tree" still send
    // their document first).
    std::map<std::string, std::string> error_on;
    // Commands never answered.
    std::set<std::string> stall_on;
    // Commands answered by a length prefix of nearly 4 GiB and nothing else.
    std::set<std::string> huge_length_on;
    // After this many frames: no more frames, the session stays open (-1: never).
    std::int64_t stall_after_frames = -1;
    // After this many frames: a length prefix of nearly 4 GiB instead of the next frame.
    std::int64_t huge_frame_after = -1;
    // After this many frames, once they are written: the unit closes its side of the connection
    // (the client reads their end) and reads what the client still sends until it closes.
    std::int64_t close_after_frames = -1;
    // From this frame on every frame lacks its last byte (-1: never).
    std::int64_t truncate_from_frame = -1;
    // After every this many frames one unsolicited state of this name (0: never).
    int unsolicited_every = 0;
    std::string unsolicited_state = "Taking";
};

class remote_unit_emulator {
public:
    explicit remote_unit_emulator(emulator_options options = {});
    ~remote_unit_emulator();
    remote_unit_emulator(const remote_unit_emulator&) = delete;
    remote_unit_emulator& operator=(const remote_unit_emulator&) = delete;

    std::uint16_t port() const { return port_; }
    // Takes effect for the next connection.
    void set_options(emulator_options options);

    std::vector<received_message> received() const;
    // Waits until the command has arrived `count` times in all.
    bool wait_for_command(const std::string& name, std::chrono::milliseconds bound,
                          std::size_t count = 1) const;
    // Waits until `count` connections have ended in all.
    bool wait_for_sessions_ended(std::size_t count, std::chrono::milliseconds bound) const;
    std::size_t sessions_started() const;
    std::uint64_t frames_sent() const;

    // The default answer to "read" for these options.
    static std::string make_device_document(const emulator_options& options);

    class session;

private:
    friend class session;
    void accept();
    void record(received_message message);
    void count_frame();
    void count_session_end();
    emulator_options options() const;

    struct io;
    std::unique_ptr<io> io_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    emulator_options options_;
    std::vector<received_message> received_;
    std::size_t sessions_started_ = 0;
    std::size_t sessions_ended_ = 0;
    std::uint64_t frames_sent_ = 0;

    std::thread thread_;
};

} // namespace remote_unit_test
