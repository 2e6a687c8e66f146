// A data source plug-in that has no device: enough for the registry to classify it.
#include "shared_data/plugin/plugin_factory.hpp"
#include "shared_data/plugin/source_base.hpp"

namespace {

using namespace QTX::veltra;

// Answers each call with a constant or with the argument it was given, and keeps no state, so
// calls may come in any order and repeat without changing a result. Connecting, starting, stopping
// and closing succeed, while reading a frame, the channel list or the EEPROM reports false and
// leaves the caller's containers as they were. The factory at the end hands out a new instance per
// call.
class echo final : public plugin::implementation<source::base> {
public:
    int get_plugin_api_version() const override { return plugin::ApiVersion; }
    std::string get_plugin_name() const override { return "echo"; }
    bool is_realtime_source() const override { return false; }
    bool is_accelerometer_source() const override { return false; }
    bool is_bus_source() const override { return false; }
    std::uint64_t get_hardware_version() const override { return 0; }
    // Passes the request through unadjusted, as the next two do: asking for a time step of 0.005
    // returns 0.005, and 0 or a negative number comes back as it is.
    double compute_gselect(double requested) override { return requested; }
    double compute_time_step(double requested) override { return requested; }
    int compute_channel_mask(int requested) override { return requested; }
    bool connect_to_source(const std::string&,
                           const std::unordered_map<std::string, int>&) override {
        return true;
    }
    bool start_read_from_source(const std::vector<imu_settings_t>&) override { return true; }
    bool read_frame(std::vector<QTX::track::basic_data_node<double>>&) override { return false; }
    bool stop_read_from_source() override { return true; }
    bool close_source() override { return true; }
    bool update_settings(const imu_settings_t&) override { return false; }
    bool flush_stream() override { return true; }
    bool read_eeprom(std::vector<configuration_node>&, std::vector<imu_eeprom_t>&) override {
        return false;
    }
    bool write_eeprom(std::vector<configuration_node>&, std::vector<imu_eeprom_t>&) override {
        return false;
    }
    bool get_channel_list(std::vector<std::string>&) const override { return false; }
    bool enumerate(std::vector<configuration_node>&) override { return false; }
    bool get_tree_doc(configuration_node&, std::string&) override { return false; }
    // The text is fixed, so it is the same after a call that succeeded; only the return values
    // tell success from failure.
    std::string error_string() const override { return "no device"; }
};

std::unique_ptr<plugin::base> make() {
    return std::make_unique<echo>();
}

} // namespace

VELTRA_PLUGIN_FACTORY(make)
