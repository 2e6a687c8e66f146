// Frames from a bus controller, as a faulty controller or a damaged line could deliver them. The
// input describes a suit: its first byte the node count (1 to 8) and whether the controller pads
// frames to its transfer unit, then two bytes a node: every channel-flag combination of the
// settings word, and the device flags and hardware version. The rest is the whole byte stream
// the controller sends once streaming begins; the client flushes, then reads frames until the
// stream runs dry.

#include "common/input_reader.hpp"
#include "devices/bus/bus_client.hpp"
#include "devices/bus/bus_simulator.hpp"
#include "devices/bus/ftd2xx_backend.hpp"

namespace {

namespace sim = QTX::usb::sim;
using QTX::usb::BusClient;

constexpr std::uint8_t node_count_mask = 0x7;
constexpr std::uint8_t unpadded_bit = 0x80;
constexpr std::uint8_t own_eeprom_bit = 0x40;
constexpr std::uint8_t device_flags_mask = 0x3;
constexpr int hardware_version_shift = 2;
constexpr std::uint8_t hardware_version_mask = 0xF;
// Far more frames than any input of the run's length holds.
constexpr int max_frames = 1 << 16;

sim::bus_simulator& prepared_simulator() {
    static sim::bus_simulator& simulator = [&]() -> sim::bus_simulator& {
        QTX::usb::d2xx::select_backend(QTX::usb::d2xx::backend_kind::sim);
        return sim::simulator();
    }();
    simulator.reset();
    return simulator;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader input(data, size);
    const std::uint8_t suit = input.byte();
    sim::bus_simulator& simulator = prepared_simulator();
    sim::sim_controller& controller = simulator.add_controller();
    if ((suit & own_eeprom_bit) != 0) {
        for (std::uint16_t& coefficient : controller.eeprom.barometer_coefficients) {
            coefficient = input.u16();
        }
        const std::uint32_t low = input.u16();
        const std::uint32_t high = input.u16();
        controller.eeprom.transfer_unit = static_cast<std::int32_t>(low | (high << 16));
    }
    if ((suit & unpadded_bit) != 0) {
        controller.eeprom.transfer_unit = 0;
    }
    controller.eeprom.checksum = QTX::usb::utility::make_checksum(controller.eeprom);
    std::map<std::uint64_t, imu_settings_t> settings;
    const int nodes = 1 + (suit & node_count_mask);
    for (int id = 0; id < nodes; ++id) {
        const std::uint8_t channel_flags = input.byte();
        const std::uint8_t device = input.byte();
        const int hardware_version =
            1 + ((device >> hardware_version_shift) & hardware_version_mask);
        const std::int32_t device_flags = device & device_flags_mask;
        controller.add_node(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id % 2),
                            hardware_version, device_flags);
        imu_settings_t& s = settings[static_cast<std::uint64_t>(id)];
        imu_settings_init(&s);
        imu_settings_init_version(&s, hardware_version);
        s.channel_flags = channel_flags;
        s.device_flags = device_flags;
    }
    const auto stream = input.rest();
    controller.faults.stream.emplace(stream.begin(), stream.end());

    BusClient client;
    BusClient::node_list listed;
    if (!client.connect(0) || !client.enumerate(listed) || !client.start(settings)) {
        client.close();
        return 0;
    }
    BusClient::frame_type frame;
    for (int i = 0; i < max_frames && client.is_reading(); ++i) {
        if (!client.read_frame(frame) && client.get_error_code() == BusClient::error_read) {
            break;
        }
    }
    client.stop();
    client.close();
    return 0;
}
