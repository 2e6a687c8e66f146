#pragma once
#include "devices/fusion/imu_impl_filter.hpp"
#include "devices/pipeline/pipeline_hub.hpp"
#include "devices/records/imu_types.hpp"
#include "foundation/data_node.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QTX::veltra {

// Turns the raw frames of one data source into published node samples: calibration by hardware
// generation, optional smoothing, one orientation filter per node, time values, then the hub.
// Owned and called by the source's reader thread only.
class pipeline {
public:
    pipeline(const unsigned long source_key, const std::shared_ptr<pipeline_hub>& hub);

    // Prepares the working frame and one filter per node; settings holds one record per key in
    // the same order. Refuses empty input, lists of different lengths and repeated keys.
    bool open(const std::vector<unsigned long>& node_keys,
              const std::vector<imu_settings_t>& node_settings);
    // Processes one frame (nodes in the order of the keys) and hands it to the hub, unless a
    // filter is still warming up. live_settings, when not empty, holds one record per node.
    bool write_frame(const std::vector<QTX::track::basic_data_node<double>>& nodes,
                     const std::vector<imu_settings_t>& live_settings);
    // The per-node step of write_frame on the working frame.
    bool update_frame(const std::vector<imu_settings_t>& live_settings, const double connect_time,
                      bool& changed);
    // Folds the learned gyroscope biases into the gyroscope calibration of the settings and
    // empties the frame.
    bool close(std::vector<imu_settings_t>& node_settings);

    pipeline_frame& all() { return frame; }

    std::uint64_t source_key;
    std::shared_ptr<pipeline_hub> shared;
    std::uint64_t frame_counter = 0;
    pipeline_frame frame;
    std::vector<std::uint64_t> keys;
    std::vector<imu_settings_t> settings;
    std::vector<QTX::imu::imu_state_t> states;
    std::vector<QTX::imu::impl_scalar_kf_t> prefilters; // nine per node: a, m, g
};

} // namespace QTX::veltra
