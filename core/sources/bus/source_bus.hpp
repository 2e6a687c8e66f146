#pragma once

#include "foundation/data_configurable.hpp"
#include "foundation/repeat_limiter.hpp"
#include "shared_data/plugin/source_base.hpp"
#include "shared_data/state_change.hpp"
#include "sources/bus_protocol.hpp"
#include "sources/source_slots.hpp"

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QTX::io {
class sdk_client;
}

namespace QTX::veltra {
class shared_data;
}

namespace QTX::veltra::source {

// The hub's state changes that a remote unit hears about, queued by whatever thread emits them
// and sent by the reader thread after a frame. The state listener holds this object by shared
// pointer, so a change still being delivered while the source closes never reaches into a closed
// or destroyed source; every session gets a fresh one.
class state_forwarder {
public:
    // The remote's version (major * 100000 + minor * 100 + patch); 0 for none.
    void set_version(std::uint64_t version) { version_.store(version); }
    std::uint64_t version() const { return version_.load(); }

    // Queues a copy of the change when the remote's version takes changes of its code.
    void offer(const state_change& change);
    // The oldest queued change; false when none is queued.
    bool pop(state_change& out);
    std::size_t size();
    void clear();

private:
    std::atomic<std::uint64_t> version_{0};
    std::mutex mutex_;
    std::deque<state_change> queue_;
};

// Whether a remote of this version is told about changes of this code.
bool forwards_state_change(std::uint64_t remote_version, int code);

// Another unit of our kind over the network, read through its device data service: one
// controller node and its sensor nodes, every frame one sample per sensor node in node-list
// order. Every wait on the remote is bounded and every length it sends is capped.
class bus : public plugin::implementation<base> {
public:
    static constexpr int kDefaultPort = 32076;
    static constexpr int kHttpPort = 32080;
    // The source option that names another port than kDefaultPort.
    static constexpr const char* kPortOption = "port";
    // The last remote version that streams its raw channels as 16-bit words: such a unit gets
    // the raw channel mask whatever is requested.
    static constexpr std::uint64_t kLastRawVersion = 200399;
    // Tree-document flags (also ORed into a node's flags by get_tree_doc).
    static constexpr int kTreeFromRemote = 0x10;
    static constexpr int kTreeFromLocalFile = 0x20;
    static constexpr std::chrono::milliseconds kConnectTimeout{1000};
    // Every read and write of a session; also the whole drain after "stop".
    static constexpr std::chrono::milliseconds kSessionTimeout{5000};

    explicit bus(std::shared_ptr<shared_data> hub);
    ~bus() override;
    bus(const bus&) = delete;
    bus& operator=(const bus&) = delete;

    VELTRA_SOURCE_SLOTS;

    // Opens the session with the unit at the address: greeting, connect (with the handshake
    // verified from version 2.5 on), device information and skeleton document.
    bool connect(const boost::asio::ip::address_v4& address, int port, bool log_errors);
    // Asks the connected unit to power down; the session stays open when it agrees.
    bool remote_shutdown();
    // The state listener; always true.
    bool status_change(const state_change& change);
    // Writes at most ten queued state changes to the remote; always true.
    bool update_take_status(const std::vector<track::basic_data_node<double>>& frame);
    // Fills the nodes from one frame message in the layout the stream was started with.
    bool unpack_frame(const std::string& message,
                      std::vector<track::basic_data_node<double>>& nodes) const;

    bool read_message(std::string& message);
    bool write_message(const std::string& message);
    // Writes the message, then reads the answer into it. After a failed write it holds what a
    // unit that hung up sent before it went, else nothing; the result is then false.
    bool send_command(std::string& message);
    // Logs the message of an "Error" state; any other text logs nothing. The unit may send such
    // states between any two frames: they are limited like every line a peer can cause.
    void log_error_state(const std::string& answer);

private:
    friend struct bus_test_access;

    using tree_table = std::unordered_map<std::string, std::pair<std::string, int>>;

    std::string command(bus_protocol::Command which, const bus_protocol::entries& values) const;
    // Writes the command and reads a document and the answer, which must be "Connected";
    // anything else closes the session.
    bool exchange_document(bus_protocol::Command which, const bus_protocol::entries& values,
                           std::string& document, bool log_errors);
    bool open_session(const boost::asio::ip::address_v4& address, int port);
    // False when the greeting ended the session; a unit that sent nothing yet goes on unheard.
    bool read_greeting();
    bool identify(const boost::asio::ip::address_v4& address, int port, bool log_errors);
    bool read_device_information(bool log_errors);
    bool read_tree_document(bool log_errors);
    void fetch_tree_document();
    void apply_local_definition();
    std::string definition_path() const;
    bool is_own_tree_document(const std::string& document) const;
    void set_node_masks(std::vector<int> masks);
    bool read_stream_message(std::string& message);
    bool send_state_change(const state_change& change,
                           const std::vector<track::basic_data_node<double>>& frame);
    // After a write to the unit failed: no change is queued or sent any more in this session.
    void end_forwarding();

    std::shared_ptr<shared_data> hub_;
    std::unique_ptr<io::sdk_client> client_;
    std::string name_;
    std::string address_;
    int port_ = 0;
    std::vector<configuration_node> nodes_;
    double time_step_ = 0.01;
    double gselect_ = 8.0;
    double pipeline_select_ = 0;
    std::uint64_t hardware_version_ = 0;
    boost::signals2::connection listener_;
    // Holds the remote version and the forwarding queue.
    std::shared_ptr<state_forwarder> forwarder_;
    bool json_ = false;
    tree_table trees_;
    std::string bus_id_;
    std::string bus_name_;
    std::string uuid_;
    track::data_configurable raw_configurable_;
    bool raw_applied_ = false;
    int remote_mask_ = 0;
    std::vector<int> node_masks_;
    // Why the latest connect failed, for the line that names the cause.
    std::string failure_;
    // Used by the thread that reads the source only, so it needs no lock.
    log::repeat_limiter log_limit_;

    // The value slots each frame fills, worked out once per start: per-node records walk
    // `frame_slots_` node by node (`node_slot_end_` marks each node's end), blocks walk the raw
    // configurable's slots for every node.
    std::vector<std::uint8_t> frame_slots_;
    std::vector<std::size_t> node_slot_end_;
    // Reused by every frame read and by the drain after "stop".
    std::string frame_buffer_;
    std::vector<track::basic_data_node<double>> scratch_;
};

// Reads a unit's device information document (a configuration text): its active sensor nodes,
// the values they share (inconsistent ones give -1, or -2 for the pipeline selection) and the
// active controller's id, name and uuid. Outputs are written only where the document gives them.
bool buffer_to_device_info(const std::string& document, std::vector<configuration_node>& nodes,
                           double& time_step, double& gselect, double& pipeline_select,
                           unsigned long& hardware_version, std::string& bus_id,
                           std::string& bus_name, std::string& uuid);

} // namespace QTX::veltra::source
