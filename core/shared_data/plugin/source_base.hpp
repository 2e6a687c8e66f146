#pragma once

#include "configuration/configuration_node.hpp"
#include "devices/records/imu_types.hpp"
#include "foundation/data_node.hpp"
#include "shared_data/plugin/plugin_base.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace QTX::veltra::source {

// A data source: what a configured node's source address names and what delivers its frames,
// built in or loaded as a plug-in. One holder at a time drives it: connect, any queries, then
// start, read frames, stop (repeatedly), close (harmless when already closed).
class VELTRA_PLUGIN_INTERFACE base : public plugin::base {
public:
    // The device fixes sampling: range, time step, hardware version and calibration memory.
    virtual bool is_realtime_source() const = 0;
    virtual bool is_accelerometer_source() const = 0;
    // One source serves several child nodes, each by a sub-address below the source's uri.
    virtual bool is_bus_source() const = 0;
    virtual std::uint64_t get_hardware_version() const = 0;
    virtual double compute_gselect(double requested) = 0;
    virtual double compute_time_step(double requested) = 0;
    // Called with 0 for the default mask; bit 0x1 in the answer: the source delivers Gq itself.
    virtual int compute_channel_mask(int requested) = 0;
    virtual bool connect_to_source(const std::string& uri,
                                   const std::unordered_map<std::string, int>& options) = 0;
    // One settings record per node, in node order.
    virtual bool start_read_from_source(const std::vector<imu_settings_t>& settings) = 0;
    // Blocks for the next frame: one sample per node, in node order.
    virtual bool read_frame(std::vector<track::basic_data_node<double>>& nodes) = 0;
    // Keeps the connection for a later start.
    virtual bool stop_read_from_source() = 0;
    virtual bool close_source() = 0;
    // Reads only the filter gain, the gyroscope-bias weight and filter_flags of the record.
    virtual bool update_settings(const imu_settings_t& settings) = 0;
    virtual bool flush_stream() = 0;
    virtual bool read_eeprom(std::vector<configuration_node>& nodes,
                             std::vector<imu_eeprom_t>& records) = 0;
    virtual bool write_eeprom(std::vector<configuration_node>& nodes,
                              std::vector<imu_eeprom_t>& records) = 0;
    // The sub-addresses of the delivered nodes, in frame order.
    virtual bool get_channel_list(std::vector<std::string>& names) const = 0;
    // What this kind of source can see; called without a connect.
    virtual bool enumerate(std::vector<configuration_node>& nodes) = 0;
    // The configuration document of a bus unit's own node tree.
    virtual bool get_tree_doc(configuration_node& node, std::string& document) = 0;
    virtual std::string error_string() const = 0;

    // The node's references, calibration and time step, then what update_node_to_settings writes.
    static void copy_node_to_settings(const configuration_node& node, imu_settings_t& settings);
    // Only what may change while streaming: filter gain, gyroscope-bias weight, filter_flags.
    static void update_node_to_settings(const configuration_node& node, imu_settings_t& settings);
    // The node's calibration into the record's blocks whose range matches.
    static void copy_node_to_eeprom(const configuration_node& node, imu_eeprom_t& record);
};

} // namespace QTX::veltra::source
