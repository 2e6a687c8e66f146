#include "configuration/configuration.hpp"
#include "configuration/data_source.hpp"
#include "foundation/environment.hpp"
#include "foundation/log_line.hpp"
#include "foundation/public.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_constants.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/bus/source_bus.hpp"
#include "sources/serial/source_serial.hpp"
#include "sources/usb/source_usb.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

// The devices that could be opened, and the commands that talk to one device without the
// connector: each makes a source of its own for the call, so every one of them needs every
// source closed.
namespace QTX::veltra {

using command::call_text;
using command::expect;
using command::quote_text;
using severity = QTX::log::log_entry::severity;

namespace {

constexpr const char* kUseRemoteBus = "use_remote_bus";

using source_ptr = std::unique_ptr<source::base>;

template <typename Source> source_ptr make(const std::shared_ptr<shared_data>& hub) {
    return std::make_unique<Source>(hub);
}

// The built-in kinds that enumerate and write devices, by their plug-in names, in the order an
// enumeration of everything visits them.
struct device_kind {
    const char* name;
    source_ptr (*make)(const std::shared_ptr<shared_data>&);
    // Other units over the network.
    bool remote;
};
constexpr std::array<device_kind, 3> kDeviceKinds{{
    {"bus", &make<source::bus>, true},
    {"serial", &make<source::serial>, false},
    {"usb", &make<source::usb>, false},
}};

// A new source of the built-in kind of that name; null for any other name.
source_ptr make_device_source(const std::string& name, const std::shared_ptr<shared_data>& hub) {
    for (const auto& kind : kDeviceKinds) {
        if (name == kind.name) {
            return kind.make(hub);
        }
    }
    return nullptr;
}

// Another unit is looked for on the network unless the setting, or without it the environment,
// switches that off.
bool remote_enumeration_on(shared_data& hub) {
    if (int use = 0; hub.read_system_value<int>(kUseRemoteBus, use)) {
        return use > 0;
    }
    std::string enabled;
    return !utility::environment::read(std::string(Environment::Var::EnableRemoteBus), enabled) ||
           enabled != "0";
}

// "<what>"<source>" for Node id, "<id>"
void log_source_error(const char* what, const std::string& source, const std::string& id) {
    log::log_line(severity::error, what, quote_text(source), " for ", Public::Name, " id, ",
                  quote_text(id));
}

// Devices keep calibration values as 32-bit floats, where a double beyond their range would be an
// infinity: the node's first value that does not fit, or null.
const double* value_beyond_float(const configuration_node& node) {
    const auto beyond = [](double v) {
        return !(std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max()));
    };
    const auto it = std::find_if(node.calibrate.begin(), node.calibrate.end(), beyond);
    return it == node.calibrate.end() ? nullptr : &*it;
}

} // namespace

bool manager::enumerate_source(std::unique_ptr<source::base>& source,
                               std::vector<lua_configuration_node>& out) {
    if (!source) {
        return !out.empty();
    }
    std::vector<configuration_node> devices;
    if (!source->enumerate(devices)) {
        return !out.empty();
    }
    for (configuration_node& device : devices) {
        lua_configuration_node entry;
        entry.node.set(device);
        if (device.bus) {
            std::string document;
            if (source->get_tree_doc(device, document)) {
                if (configuration scratch; scratch.read_string(document)) {
                    entry.tree_doc = std::move(document);
                } else {
                    log::log_line(severity::error,
                                  "invalid configuration tree document reported by device");
                }
            }
        }
        out.push_back(std::move(entry));
    }
    return !out.empty();
}

std::unique_ptr<lua_usertype_list<lua_configuration_node>>
manager::command_enumerate(const std::string& name) {
    if (refuse_while_connected(call_text("enumerate", {name}))) {
        return nullptr;
    }
    auto list = std::make_unique<lua_usertype_list<lua_configuration_node>>();
    if (!name.empty()) {
        // Source plug-ins and take files are not enumerated by name.
        auto source = make_device_source(name, hub);
        if (!enumerate_source(source, list->items)) {
            list->items.clear();
        }
    } else {
        for (const auto& kind : kDeviceKinds) {
            if (kind.remote && !remote_enumeration_on(*hub)) {
                continue;
            }
            auto source = kind.make(hub);
            enumerate_source(source, list->items);
        }
        for (auto& plugin : hub->make_plugin_instances<source::base>()) {
            enumerate_source(plugin, list->items);
        }
    }
    if (list->items.empty()) {
        return nullptr;
    }
    return list;
}

bool manager::idle_configured_node(const char* command, const std::string& id,
                                   configuration_node_value& value) {
    const std::string call = call_text(command, {id});
    return expect(call, command_is_configured(id), "is_configured", id) &&
           expect(call, command_is_connected(id), "is_connected", id, false) &&
           config->get_node(id, value);
}

bool manager::command_get_settings(const std::string& id) {
    configuration_node_value value;
    if (!idle_configured_node("get_settings", id, value)) {
        return false;
    }
    configuration_node node = value.get();
    hub->get_node_settings(node);
    value.set(node);
    return true;
}

bool manager::command_write_configuration(const std::string& id) {
    configuration_node_value value;
    if (!idle_configured_node("write_configuration", id, value)) {
        return false;
    }
    const configuration_node node = value.get();
    if (const double* beyond = value_beyond_float(node)) {
        log::log_line(severity::error, "calibration value ", *beyond, " for ", Public::Name,
                      " id, ", quote_text(id), " is beyond the device's float range, not writing");
        return false;
    }
    // A child reaches its device through its parent's source.
    std::string source_text = node.source;
    if (!node.parent.empty() && !id_equivalent(node.parent, node.id)) {
        configuration_node_value parent;
        source_text = config->get_node(node.parent, parent) ? parent.get().source : std::string();
    }
    data_source address;
    if (!address.from_string(source_text)) {
        log_source_error("invalid source ", source_text, id);
    }
    auto source = make_device_source(address.get_type_name(), hub);
    if (!source) {
        return false;
    }

    // What the device of this node gets; every other device gets a node that writes nothing.
    configuration_node target;
    target.gselect = node.gselect;
    target.time_step = node.time_step;
    target.calibrate = node.calibrate;
    const configuration_node blank;
    std::vector<configuration_node> writes;
    if (source->is_bus_source()) {
        std::vector<lua_configuration_node> devices;
        enumerate_source(source, devices);
        for (const lua_configuration_node& device : devices) {
            if (device.get_source() == node.source) {
                writes.push_back(target);
            } else if (!device.get_bus()) {
                writes.push_back(blank);
            }
        }
    } else {
        writes.push_back(target);
    }
    if (writes.empty()) {
        log_source_error("source is not available ", source_text, id);
        return false;
    }
    if (!source->connect_to_source(address.get_uri(), address.get_option())) {
        log_source_error("failed to connect to source ", source_text, id);
        return false;
    }
    std::vector<imu_eeprom_t> records;
    const bool written = source->write_eeprom(writes, records);
    if (written) {
        log::log_line(severity::info, "wrote configuration to device memory for ", Public::Name,
                      " id, ", quote_text(id));
    }
    source->close_source();
    return written;
}

bool manager::command_shutdown(const std::string& id) {
    const std::string call = call_text("shutdown", {id});
    if (!expect(call, command_is_id(id), "is_id", id) ||
        !expect(call, command_is_configured(id), "is_configured", id) ||
        refuse_while_connected(call)) {
        return false;
    }
    configuration_node_value value;
    if (!config->get_node(id, value)) {
        return false;
    }
    data_source address;
    if (!address.from_string(value.get().source) || address.get_type() != data_source::Bus) {
        return false;
    }
    try {
        // The unit's port goes along: a unit announced on another port is asked there.
        source::bus unit(hub);
        return unit.connect_to_source(address.get_uri(), address.get_option()) &&
               unit.remote_shutdown();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace QTX::veltra
