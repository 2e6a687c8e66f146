#pragma once

#include "configuration/configuration_node.hpp"
#include "configuration/shared_value.hpp"
#include "shared_data/plugin/source_base.hpp"
#include "sources/reader/blocking_bool.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace QTX::veltra {

class pipeline;
class shared_data;

// Copies calibration sensor by sensor (accelerometer, magnetometer, gyroscope; six values each):
// a block of `from` replaces the same block of `to` unless it is the identity (0, 1, 0, 1, 0, 1)
// or all zeros, which carry no calibration.
void sparse_calibration_copy(const std::array<double, 18>& from, std::array<double, 18>& to);

// Drives one open source on a thread of its own, from connecting to closing: connects it,
// prepares one device settings record per node from the configuration, the device memories and
// the calibration database, opens the pipeline, then streams between start and stop requests.
// It writes what it learns about the nodes back into their shared configuration values.
//
// The connector talks to a running reader through start, stop, close and the queries, which meet
// the thread body through six flags. Every wait a caller makes is bounded by the wait bound; the
// body's own wait for a start request is not.
class reader_thread {
public:
    static constexpr std::chrono::seconds kDefaultWaitBound{30};

    reader_thread(std::unique_ptr<source::base> source, std::shared_ptr<shared_data> hub,
                  const configuration_node_value& node,
                  std::chrono::nanoseconds wait_bound = kDefaultWaitBound);
    ~reader_thread();
    reader_thread(const reader_thread&) = delete;
    reader_thread& operator=(const reader_thread&) = delete;

    // The thread body; true when it ends.
    bool operator()();

    // Asks the thread to start streaming and waits for the answer: true when streaming started.
    bool start();
    // Asks the thread to stop streaming and waits for the answer: true when it stopped.
    bool stop();
    // Asks the thread to end; does not wait. Always true.
    bool close();
    // Wait for the thread until it knows (or the wait bound passes): false when it timed out.
    bool is_connected();
    bool is_reading();
    bool is_terminated();
    // Whether the source is still connecting: no connect outcome yet and no close asked.
    bool is_connect_pending();

private:
    struct node_list;
    struct channel_masks;

    void run();
    void exit_sequence();
    bool terminating() const { return terminate_.get(); }
    bool map_bus(const configuration_node& self, node_list& nodes);
    channel_masks make_channel_masks(const std::unordered_map<std::string, int>& options);
    void request_loop(node_list& nodes, const channel_masks& masks, pipeline& filter,
                      std::vector<imu_settings_t>& settings, std::vector<imu_settings_t>& live);
    void save_gyroscope_bias(node_list& nodes, const std::vector<imu_settings_t>& live);

    std::uint64_t key_ = 0;
    std::unique_ptr<source::base> source_;
    std::shared_ptr<shared_data> hub_;
    configuration_node_value node_;
    utility::basic_shared_value<bool> terminate_{false};
    utility::blocking_bool connected_;
    utility::blocking_bool start_;
    utility::blocking_bool stop_;
    utility::blocking_bool reading_;
    utility::blocking_bool terminated_;
    std::chrono::nanoseconds wait_bound_;
};

} // namespace QTX::veltra
