#pragma once

#include "foundation/frame_rate.hpp"
#include "shared_data/plugin/source_base.hpp"
#include "takes/stream/take_frame.hpp"
#include "takes/stream/take_reader_base.hpp"

#include <cstdint>
#include <memory>

namespace QTX::veltra {
class shared_data;
}

namespace QTX::veltra::source {

// Plays a recorded take back as a live source. The address's uri names the take's information
// file, found on the hub's search path; by default frames come paced at the node's sample period
// and the take loops for ever. Used by one reader thread at a time; no locks of its own.
class file : public plugin::implementation<base> {
public:
    // Address options, as flags.
    static constexpr std::uint32_t kRaw = 0x1;
    static constexpr std::uint32_t kSensor = 0x2;
    static constexpr std::uint32_t kOutput = 0x4;
    static constexpr std::uint32_t kBus = 0x8;
    static constexpr std::uint32_t kAccel = 0x10;
    static constexpr std::uint32_t kRealtime = 0x20;
    static constexpr std::uint32_t kLoop = 0x40;
    static constexpr std::uint32_t kDefaultFlags = kRealtime | kLoop;

    explicit file(std::shared_ptr<shared_data> hub);
    ~file() override;
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    int get_plugin_api_version() const override;
    std::string get_plugin_name() const override;
    bool is_realtime_source() const override;
    bool is_accelerometer_source() const override;
    bool is_bus_source() const override;
    std::uint64_t get_hardware_version() const override;
    double compute_gselect(double requested) override;
    double compute_time_step(double requested) override;
    int compute_channel_mask(int requested) override;
    bool connect_to_source(const std::string& uri,
                           const std::unordered_map<std::string, int>& options) override;
    bool start_read_from_source(const std::vector<imu_settings_t>& settings) override;
    bool read_frame(std::vector<track::basic_data_node<double>>& nodes) override;
    bool stop_read_from_source() override;
    bool close_source() override;
    bool update_settings(const imu_settings_t& settings) override;
    bool flush_stream() override;
    bool read_eeprom(std::vector<configuration_node>& nodes,
                     std::vector<imu_eeprom_t>& records) override;
    bool write_eeprom(std::vector<configuration_node>& nodes,
                      std::vector<imu_eeprom_t>& records) override;
    bool get_channel_list(std::vector<std::string>& names) const override;
    bool enumerate(std::vector<configuration_node>& nodes) override;
    bool get_tree_doc(configuration_node& node, std::string& document) override;
    std::string error_string() const override;

    // Paces real-time playback after each frame; always true.
    bool frame_finish();

private:
    std::shared_ptr<shared_data> hub_;
    std::unique_ptr<take::reader_base> reader_;
    take::frame_map frame_;
    std::uint64_t frame_index_ = 0;
    std::uint32_t flags_ = kDefaultFlags;
    double period_ = 0;
    utility::frame_rate pacer_;
};

} // namespace QTX::veltra::source
