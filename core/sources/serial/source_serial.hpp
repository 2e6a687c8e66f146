#pragma once

#include "devices/bus/bus_client.hpp"
#include "shared_data/plugin/source_base.hpp"
#include "shared_data/state_change.hpp"
#include "sources/serial/frame_loss_check.hpp"
#include "sources/source_slots.hpp"

#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace QTX::veltra {
class shared_data;
}

namespace QTX::veltra::source {

// A requested controller period held between 1 ms and 50 ms; 0.01 s for anything below 1e-6 s.
double make_time_step(const double& requested);
bool is_accel_node(const imu_eeprom_t& record);
bool is_pressure_node(const imu_eeprom_t& record);
// Sensor nodes have no status LED.
bool node_has_led(const unsigned long& node_id);

// Whether the controller's LED shows that a take records. The hub's state changes arrive on
// whatever thread emits them and only record what the LED should show; the reader thread applies
// it between frames. Held by shared pointer by the state listener too, so a state change still
// running when the source closes never reaches into a destroyed source.
class take_indicator {
public:
    enum pending : int { none = 0, switched_on = 1, switched_off = 2 };

    // Code 10, and 4 while a take is active: on; code 11, and 4 while none is: off.
    void change(int code, bool take_active);
    // The count when a change is pending (and clears it).
    bool take_pending(std::uint64_t& count);
    void reset();

private:
    std::mutex mutex_;
    std::uint64_t count_ = 0;
    int pending_ = none;
};

// The body-worn bus controller on this machine's FTDI interface: one controller node and its
// sensor nodes, every frame one sample per sensor node in node-list order.
class serial : public plugin::implementation<base> {
public:
    // The controller node's uri.
    static constexpr const char* kBusUri = "Bus";

    explicit serial(std::shared_ptr<shared_data> hub);
    ~serial() override;
    serial(const serial&) = delete;
    serial& operator=(const serial&) = delete;

    VELTRA_SOURCE_SLOTS;

    // Appends one connected controller's node and its sensor nodes (sorted by display name, then
    // id) and their (id, accel) entries; reads the definition document anew.
    bool enumerate_client(QTX::usb::BusClient& client, std::vector<configuration_node>& nodes,
                          std::vector<std::pair<unsigned long, bool>>& node_list,
                          unsigned long& hardware_version, const unsigned long& port);
    // The state listener; always true.
    bool status_change(const state_change& change);
    // Applies a pending take-indicator change to the controller LED; always true.
    bool update_status();

private:
    std::string display_name(const std::string& name) const;
    void read_definition();
    // Asks the bridge for an overrun when a loss window closed, and says what it cost.
    void check_loss();

    std::shared_ptr<shared_data> hub_;
    std::unique_ptr<QTX::usb::BusClient> client_;
    std::vector<configuration_node> nodes_;
    std::vector<std::string> channels_;
    std::vector<std::pair<unsigned long, bool>> node_list_;
    QTX::usb::BusClient::frame_type frame_;
    double time_step_ = 0.01;
    std::uint64_t hardware_version_ = 0;
    boost::signals2::connection listener_;
    std::shared_ptr<take_indicator> indicator_;
    std::string definition_;
    frame_loss_check loss_;
};

// Diagnostic printers: one JSON object each.
std::ostream& operator<<(std::ostream& stream, const imu_controller_timestep_t& timestep);
std::ostream& operator<<(std::ostream& stream, const imu_settings_t& settings);

} // namespace QTX::veltra::source
