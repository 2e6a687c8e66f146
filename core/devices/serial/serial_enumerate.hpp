#pragma once

// Finding the serial sensor among the terminal devices: which device names fit its USB serial
// adapters, what kind of device a configuration name field announces, and where the terminal
// devices are listed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace QTX::usb {

// The port number a device path under /dev announces when it fits one of the adapters' name
// patterns; nothing when the path does not fit.
std::optional<std::uint32_t> match_device_path(const std::string& path);

// The device kind for the three-character prefix of a name field: looked up in type_names when
// that is not empty, else the built-in kinds.
std::string type_name_for_prefix(const std::string& prefix,
                                 const std::map<std::string, std::string>& type_names);

// The folder whose entries are probed for devices ("/dev"). Tests point it at a folder of their
// own; every path the enumeration forms starts with it.
std::string device_directory();
void set_device_directory(const std::string& directory);

} // namespace QTX::usb
