#pragma once

#include <cstdint>

namespace QTX::veltra::source {

// The accelerometer range a bus controller's hardware generation offers for a requested one.
// A remote unit relays its own controller, so the bus and serial sources answer alike.
inline double bus_controller_range(std::uint64_t hardware_version, double requested) {
    if (!(requested > 2)) {
        return 2;
    }
    if (hardware_version >= 13) {
        return requested >= 16 ? 16 : (requested >= 8 ? 8 : 4);
    }
    if (hardware_version == 12) {
        return requested >= 8 ? 8 : 4;
    }
    return hardware_version == 11 ? 4 : 6;
}

} // namespace QTX::veltra::source
