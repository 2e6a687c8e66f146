#pragma once

#include "configuration/configuration_node.hpp"
#include "foundation/scoped_thread.hpp"

#include <boost/functional/hash.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QTX::veltra {

class reader_thread;
class shared_data;

// Two node ids are equal when their normal forms (make_valid_id) are.
struct id_equal_to {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Turns configured nodes into running sources: for a node that needs a source of its own (active
// and without a parent) it creates the source its address names, built in or from a plug-in, and
// runs a reader thread on it. One record per opened node id; start, stop, close and the state
// queries by id or for all at once. Called from the core thread.
//
// Every wait on a reader is bounded by the setting "source_connect_timeout" (seconds, default
// 30), read when the node is opened; a reader that has not connected by then answers false.
class connector {
public:
    static constexpr const char* kWaitBoundSetting = "source_connect_timeout";

    struct connection {
        explicit connection(bool is_active) : active(is_active) {}
        // Joins the thread (the reader's body ends first), then lets the reader go.
        ~connection() = default;

        bool active;
        std::shared_ptr<reader_thread> reader;
        // Declared after the reader: destroyed, and so joined, before it.
        utility::scoped_thread thread;
    };
    using connection_map = std::unordered_map<std::string, std::unique_ptr<connection>,
                                              boost::hash<std::string>, id_equal_to>;

    explicit connector(std::shared_ptr<shared_data> hub);
    ~connector();
    connector(const connector&) = delete;
    connector& operator=(const connector&) = delete;

    // True when a reader was started for the node, or when it needs none; whether its source
    // connected says is_connected.
    bool open(const configuration_node_value& node);
    // An empty id closes all.
    bool close(const std::string& id);
    bool close_all();
    // An empty id starts (stops) all.
    bool start(const std::string& id);
    bool stop(const std::string& id);
    bool start_all();
    bool stop_all();

    bool is_empty();
    bool is_managed(const std::string& id);
    bool is_active(const std::string& id);
    bool is_connected(const std::string& id);
    bool is_reading(const std::string& id);

private:
    std::chrono::nanoseconds read_wait_bound() const;
    // Start or stop of one active record's reader; logs the failure text with the id.
    bool request(const std::string& id, bool (reader_thread::*operation)(), const char* failure);

    connection_map connections_;
    std::mutex mutex_;
    std::shared_ptr<shared_data> hub_;
};

} // namespace QTX::veltra
