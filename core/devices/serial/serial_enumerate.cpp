/*
 * Finds the serial sensor for a request and decides which terminal-device names can belong to one.
 * A request that gives a name together with a path or a port number is answered directly, with
 * nothing opened. Otherwise the enumeration walks the device folder, filters the entries by
 * adapter pattern, opens the fitting ones through Serial, and takes name and kind from the
 * configuration block read in the handshake. The folder setting is shared by the whole process
 * behind a mutex; a request copies it once at its start, so a change made meanwhile affects only
 * later requests.
 */
#include "devices/serial/serial_enumerate.hpp"

#include "devices/serial/serial.hpp"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string_view>

namespace QTX::usb {

namespace {

constexpr std::int32_t probe_baud_rate = 57600;
constexpr std::size_t prefix_size = 3;
const std::string default_type_name = "Node";

struct device_directory_slot {
    std::mutex mutex;
    std::string directory = "/dev";
};

device_directory_slot& directory_slot() {
    static device_directory_slot slot;
    return slot;
}

// One or more decimal digits whose value fits in 32 bits, and nothing else.
std::optional<std::uint32_t> parse_digits(std::string_view text) {
    std::uint32_t value = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // A value too large, such as 4294967296, comes back as an error here and so gives nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Consumes the prefix only on a match, so a failed try leaves the text whole for the next pattern.
bool take_prefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

struct directory_closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

} // namespace

std::optional<std::uint32_t> match_device_path(const std::string& path) {
    std::string_view rest = path;
    if (take_prefix(rest, "/dev/ttyUSB") || take_prefix(rest, "/dev/cu.serial-")) {
        return parse_digits(rest);
    }
    if (take_prefix(rest, "/dev/cu.SLAB_USBtoUART")) {
        // The bare adapter name counts as port 0; with digits after it, as in SLAB_USBtoUART3, the
        // number is 3.
        return rest.empty() ? std::optional<std::uint32_t>(0) : parse_digits(rest);
    }
    if (take_prefix(rest, "/dev/cu.usbserial-")) {
        const auto separator = rest.find('_');
        // Both sides of the first underscore must be plain numbers: usbserial-12_4 fits,
        // usbserial-12_4_5 does not, since its second part holds another underscore. Neither
        // number becomes the port.
        if (separator == std::string_view::npos || !parse_digits(rest.substr(0, separator)) ||
            !parse_digits(rest.substr(separator + 1))) {
            return std::nullopt;
        }
        return 0;
    }
    return std::nullopt;
}

std::string type_name_for_prefix(const std::string& prefix,
                                 const std::map<std::string, std::string>& type_names) {
    // A map with entries replaces the built-in kinds outright: a prefix it lacks gives the
    // default, even "imu".
    if (!type_names.empty()) {
        const auto found = type_names.find(prefix);
        return found == type_names.end() ? default_type_name : found->second;
    }
    if (prefix == "imu") {
        return "Ortavo";
    }
    if (prefix == "acc") {
        return "Lumet";
    }
    return default_type_name;
}

std::string device_directory() {
    auto& slot = directory_slot();
    std::lock_guard lock(slot.mutex);
    return slot.directory;
}

void set_device_directory(const std::string& directory) {
    auto& slot = directory_slot();
    std::lock_guard lock(slot.mutex);
    slot.directory = directory;
}

std::vector<Serial::enumerated_device>
Serial::enumerate_device(const std::string& name, int port_number, const std::string& path,
                         bool /*flag*/, const std::map<std::string, std::string>& type_names,
                         const unsigned long& /*baud_rate*/) {
    const std::string root = device_directory();
    if (!name.empty() && !path.empty()) {
        return {{name, default_type_name, path, port_number, 0}};
    }
    if (!name.empty() && port_number >= 0) {
        return {{name, default_type_name, root + "/ttyUSB" + std::to_string(port_number),
                 port_number, 0}};
    }

    std::vector<enumerated_device> list;
    const std::unique_ptr<DIR, directory_closer> dir(::opendir(root.c_str()));
    if (!dir) {
        return list;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string entry_name = entry->d_name;
        if (entry_name.empty()) {
            continue;
        }
        // Names are matched as if they lay under /dev, because the patterns carry that folder,
        // while the path to open uses the configured root.
        const auto matched_port = match_device_path("/dev/" + entry_name);
        if (!matched_port) {
            continue;
        }
        const std::string device_path = root + "/" + entry_name;
        Serial port;
        if (!port.open(device_path, static_cast<int>(*matched_port), device_path, false, type_names,
                       static_cast<unsigned long>(probe_baud_rate))) {
            continue;
        }
        // The first device that opens ends the walk, whether it is listed or not.
        const std::string& block = port.get_configuration();
        if (block.size() >= serial_name_field_size) {
            const std::string field = block.substr(0, serial_name_field_size);
            std::string device_name = field.substr(prefix_size);
            // A name may fill its field without a NUL: find then gives npos and min keeps all 13
            // characters. A field of "imuA7" followed by zeros gives "A7".
            device_name.resize(std::min(device_name.find('\0'), device_name.size()));
            if (name.empty() || name == device_name) {
                list.push_back({device_name,
                                type_name_for_prefix(field.substr(0, prefix_size), type_names),
                                device_path, port_number, probe_baud_rate});
            }
        }
        port.close();
        break;
    }
    return list;
}

} // namespace QTX::usb
