#pragma once

// Decoding one stream packet of the serial sensor into raw sensor counts. Every device type is
// brought to one value order: accelerometer x, y, z, magnetometer x, y, z, gyroscope x, y, z,
// then the temperature where the device sends one.

#include <vector>

namespace QTX::usb::utility {

// packet holds the data bytes after the packet's sync byte; previous is the last sample decoded
// for the same device (types that skip magnetometer readings repeat its values). False, with
// values untouched, for a packet size that the device type does not send.
bool unpack_sample(const std::vector<char>& packet, const std::vector<short>& previous,
                   std::vector<short>& values, unsigned long device_type);

} // namespace QTX::usb::utility
