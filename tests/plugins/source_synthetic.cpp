// A data source plug-in without a device: a bus of synthetic nodes that turn slowly about the
// vertical axis, walk along x and report steady raw sensor counts. Each frame carries, per node,
// the global and local orientation, a positional constraint and the raw accelerometer,
// magnetometer and gyroscope triples. Its address is "synthetic://<name>:nodes=<n>" (three nodes
// when the option is missing); the nodes are the sub-addresses "<name>/1" to "<name>/<n>".
// Frames are paced at the time step the reader asks for, 100 Hz when it asks for none.
#include "foundation/data_node.hpp"
#include "shared_data/plugin/plugin_factory.hpp"
#include "shared_data/plugin/source_base.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace {

using namespace QTX::veltra;
using sample = QTX::track::basic_data_node<double>;

constexpr int kGq = 0x1;
constexpr int kLq = 0x4;
constexpr int kConstraint = 0x80;
constexpr int kRaw = 0x7000;
constexpr int kChannels = kGq | kLq | kConstraint | kRaw;
constexpr std::size_t kGqFirst = 0;
constexpr std::size_t kLqFirst = 8;
constexpr std::size_t kConstraintFirst = 24;
constexpr std::size_t kRawFirst = 38;
constexpr int kDefaultNodes = 3;
constexpr int kMaxNodes = 63;
constexpr double kDefaultTimeStep = 0.01;
// Radians per second about the vertical axis, and metres per second along x.
constexpr double kTurnRate = 0.5;
constexpr double kWalkRate = 0.1;
constexpr double kRawCounts[9] = {0, 0, 16384, 1000, 0, -2000, 3, -3, 1};

class synthetic final : public plugin::implementation<source::base> {
public:
    int get_plugin_api_version() const override { return plugin::ApiVersion; }
    std::string get_plugin_name() const override { return "synthetic"; }
    bool is_realtime_source() const override { return false; }
    bool is_accelerometer_source() const override { return false; }
    bool is_bus_source() const override { return true; }
    std::uint64_t get_hardware_version() const override { return 0; }
    double compute_gselect(double requested) override { return requested; }
    double compute_time_step(double requested) override {
        return requested > 0 ? requested : kDefaultTimeStep;
    }
    int compute_channel_mask(int) override { return kChannels; }

    bool connect_to_source(const std::string& uri,
                           const std::unordered_map<std::string, int>& options) override {
        if (uri.empty()) {
            error_ = "no bus name";
            return false;
        }
        const auto count = options.find("nodes");
        nodes_ = count == options.end() ? kDefaultNodes : count->second;
        if (nodes_ < 1 || nodes_ > kMaxNodes) {
            error_ = "node count out of range";
            return false;
        }
        name_ = uri;
        connected_ = true;
        return true;
    }

    bool start_read_from_source(const std::vector<imu_settings_t>& settings) override {
        if (!connected_) {
            return false;
        }
        time_step_ = kDefaultTimeStep;
        if (!settings.empty() && settings.front().h > 0) {
            time_step_ = settings.front().h;
        }
        frame_ = 0;
        next_ = std::chrono::steady_clock::now();
        reading_ = true;
        return true;
    }

    bool read_frame(std::vector<sample>& nodes) override {
        if (!reading_) {
            error_ = "not reading";
            return false;
        }
        next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(time_step_));
        std::this_thread::sleep_until(next_);
        const double t = static_cast<double>(frame_++) * time_step_;
        nodes.resize(static_cast<std::size_t>(nodes_));
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            fill(nodes[i], t, static_cast<double>(i));
        }
        return true;
    }

    bool stop_read_from_source() override {
        reading_ = false;
        return connected_;
    }
    bool close_source() override {
        reading_ = false;
        connected_ = false;
        return true;
    }
    bool update_settings(const imu_settings_t&) override { return connected_; }
    bool flush_stream() override { return true; }
    bool read_eeprom(std::vector<configuration_node>&, std::vector<imu_eeprom_t>&) override {
        return false;
    }
    bool write_eeprom(std::vector<configuration_node>&, std::vector<imu_eeprom_t>&) override {
        return false;
    }
    bool get_channel_list(std::vector<std::string>& names) const override {
        names.clear();
        for (int i = 1; i <= nodes_; ++i) {
            names.push_back(std::to_string(i));
        }
        return connected_;
    }
    // What an enumeration of everything finds: one synthetic bus of the default size.
    bool enumerate(std::vector<configuration_node>& nodes) override {
        nodes.assign(1, configuration_node("Synthetic", "Synthetic", "synthetic://synthetic"));
        return true;
    }
    bool get_tree_doc(configuration_node&, std::string&) override { return false; }
    std::string error_string() const override { return error_; }

private:
    // Node i turns at its own phase and walks one metre apart from the others.
    static void fill(sample& node, double t, double i) {
        node.active = true;
        node.flags = kChannels;
        const double half = 0.5 * (kTurnRate * t + i);
        const double q[4] = {std::cos(half), 0, 0, std::sin(half)};
        for (std::size_t k = 0; k < 4; ++k) {
            node.values[kGqFirst + k] = q[k];
            node.values[kLqFirst + k] = q[k];
        }
        node.values[kConstraintFirst] = 1;
        node.values[kConstraintFirst + 1] = kWalkRate * t;
        node.values[kConstraintFirst + 2] = i;
        node.values[kConstraintFirst + 3] = 0;
        for (std::size_t k = 0; k < 9; ++k) {
            node.values[kRawFirst + k] = kRawCounts[k];
        }
    }

    std::string name_;
    std::string error_;
    int nodes_ = kDefaultNodes;
    bool connected_ = false;
    bool reading_ = false;
    double time_step_ = kDefaultTimeStep;
    std::uint64_t frame_ = 0;
    std::chrono::steady_clock::time_point next_;
};

std::unique_ptr<plugin::base> make() {
    return std::make_unique<synthetic>();
}

} // namespace

VELTRA_PLUGIN_FACTORY(make)
