#pragma once

// Declares, inside a class deriving from plugin::implementation<source::base>, an override of
// every slot of the source interface after the plug-in bookkeeping ones; each built-in kind
// defines them all.
#define VELTRA_SOURCE_SLOTS                                                                        \
    int get_plugin_api_version() const override;                                                   \
    std::string get_plugin_name() const override;                                                  \
    bool is_realtime_source() const override;                                                      \
    bool is_accelerometer_source() const override;                                                 \
    bool is_bus_source() const override;                                                           \
    std::uint64_t get_hardware_version() const override;                                           \
    double compute_gselect(double requested) override;                                             \
    double compute_time_step(double requested) override;                                           \
    int compute_channel_mask(int requested) override;                                              \
    bool connect_to_source(const std::string& uri,                                                 \
                           const std::unordered_map<std::string, int>& options) override;          \
    bool start_read_from_source(const std::vector<imu_settings_t>& settings) override;             \
    bool read_frame(std::vector<track::basic_data_node<double>>& nodes) override;                  \
    bool stop_read_from_source() override;                                                         \
    bool close_source() override;                                                                  \
    bool update_settings(const imu_settings_t& settings) override;                                 \
    bool flush_stream() override;                                                                  \
    bool read_eeprom(std::vector<configuration_node>& nodes, std::vector<imu_eeprom_t>& records)   \
        override;                                                                                  \
    bool write_eeprom(std::vector<configuration_node>& nodes, std::vector<imu_eeprom_t>& records)  \
        override;                                                                                  \
    bool get_channel_list(std::vector<std::string>& names) const override;                         \
    bool enumerate(std::vector<configuration_node>& nodes) override;                               \
    bool get_tree_doc(configuration_node& node, std::string& document) override;                   \
    std::string error_string() const override
