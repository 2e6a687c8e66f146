/*
 * Prints the plain value types as JSON objects, one stream operator for each type. An operator
 * starts from typed_object, which has already written the type name, adds the members by hand and
 * streams the finished object. The headers mark these types as printed through their stream
 * operator, which lets one value be a member of another or an item of a list. Nothing ties an
 * operator to its struct, so a member added to a struct stays out of the document until a line is
 * added here.
 */
#include "lua/values/lua_export_type.hpp"
#include "lua/values/lua_location.hpp"
#include "lua/values/lua_network.hpp"
#include "lua/values/lua_system.hpp"
#include "lua/values/lua_version.hpp"

// The JSON documents of the value types: "type" first, then the members in declaration order,
// each document on one line.
namespace QTX::veltra {

namespace {

using format::json_scope_object;
using format::write_member;

// Depth 0 gives the one-line form. A list wraps such objects at depths of its own, which is how
// each item stays on a single line in a list document.
json_scope_object typed_object(const char* type) {
    json_scope_object object(0);
    write_member(object, "type", type);
    return object;
}

} // namespace

// A default record prints "version" as its type, then "Veltra", "Linux", the library version and
// false for both flags.
std::ostream& operator<<(std::ostream& stream, const lua_version& value) {
    json_scope_object object = typed_object(lua_version::LuaType);
    write_member(object, "product_name", value.product_name);
    write_member(object, "platform_name", value.platform_name);
    write_member(object, "version", value.version);
    write_member(object, "is_kavrel", value.is_kavrel);
    write_member(object, "is_bus", value.is_bus);
    return stream << object;
}

// The same text serves as a line of the stored location file, so renaming a member here changes
// that file's format as well as what clients see.
std::ostream& operator<<(std::ostream& stream, const lua_location& value) {
    json_scope_object object = typed_object(lua_location::LuaType);
    write_member(object, "key", value.key);
    write_member(object, "name", value.name);
    write_member(object, "address", value.address);
    write_member(object, "latitude", value.latitude);
    write_member(object, "longitude", value.longitude);
    write_member(object, "elevation", value.elevation);
    write_member(object, "active", value.active);
    return stream << object;
}

// Also a line of a stored file, with the same care needed over member names. The three dimensions
// go out as they are held, in centimetres, with no conversion.
std::ostream& operator<<(std::ostream& stream, const lua_ractor& value) {
    json_scope_object object = typed_object(lua_ractor::LuaType);
    write_member(object, "key", value.key);
    write_member(object, "name", value.name);
    write_member(object, "height", value.height);
    write_member(object, "arm", value.arm);
    write_member(object, "leg", value.leg);
    write_member(object, "active", value.active);
    return stream << object;
}

std::ostream& operator<<(std::ostream& stream, const lua_preference& value) {
    json_scope_object object = typed_object(lua_preference::LuaType);
    // The nested location and ractor go through their own operators above, so each carries its own
    // "type" inside the preference. Whether a location was chosen is not written as a member: a
    // reader has to look for an `active` other than 0 in the nested object.
    write_member(object, "location", value.location);
    write_member(object, "ractor", value.ractor);
    write_member(object, "data_path", value.data_path);
    write_member(object, "log_path", value.log_path);
    write_member(object, "database_path", value.database_path);
    return stream << object;
}

// The value is text whatever it stands for: a setting of 5 is held and written as a string, and
// the reader converts it.
std::ostream& operator<<(std::ostream& stream, const lua_system_db& value) {
    json_scope_object object = typed_object(lua_system_db::LuaType);
    write_member(object, "name", value.name);
    write_member(object, "value", value.value);
    write_member(object, "description", value.description);
    return stream << object;
}

// Figures that were not measured are still written, as 0, so a reader can't tell them from a
// measured zero.
std::ostream& operator<<(std::ostream& stream, const lua_system_info& value) {
    json_scope_object object = typed_object(lua_system_info::LuaType);
    write_member(object, "uptime", value.uptime);
    write_member(object, "remaining", value.remaining);
    write_member(object, "connected", value.connected);
    write_member(object, "odometer", value.odometer);
    write_member(object, "battery_level", value.battery_level);
    write_member(object, "battery_state", value.battery_state);
    write_member(object, "disk_capacity", value.disk_capacity);
    write_member(object, "disk_free", value.disk_free);
    write_member(object, "serial_number", value.serial_number);
    write_member(object, "uuid", value.uuid);
    return stream << object;
}

// The second "type" is the network's security kind; readers that look "type" up find the first.
std::ostream& operator<<(std::ostream& stream, const lua_wifi& value) {
    json_scope_object object = typed_object(lua_wifi::LuaType);
    write_member(object, "key", value.key);
    write_member(object, "hwid", value.hwid);
    write_member(object, "essid", value.essid);
    // Only the flag is available to print, since the struct has no member for the password itself.
    write_member(object, "has_password", value.has_password);
    write_member(object, "signal", value.signal);
    write_member(object, "channel", value.channel);
    // Added beside the first "type", not in place of it: a network of kind 3 yields "wifi" and
    // later 3 under the same name. This relies on typed_object having run first.
    write_member(object, "type", value.type);
    write_member(object, "active", value.active);
    return stream << object;
}

std::ostream& operator<<(std::ostream& stream, const lua_zeroconf& value) {
    json_scope_object object = typed_object(lua_zeroconf::LuaType);
    write_member(object, "name", value.name);
    write_member(object, "hostname", value.hostname);
    write_member(object, "address", value.address);
    write_member(object, "port", value.port);
    return stream << object;
}

std::ostream& operator<<(std::ostream& stream, const lua_service& value) {
    json_scope_object object = typed_object(lua_service::LuaType);
    write_member(object, "description", value.description);
    write_member(object, "port", value.port);
    return stream << object;
}

// Prints what the constructor copied from the plug-in, so the plug-in is not asked again. The "id"
// is the plug-in's name.
std::ostream& operator<<(std::ostream& stream, const lua_export_type& value) {
    json_scope_object object = typed_object(lua_export_type::LuaType);
    write_member(object, "id", value.id);
    write_member(object, "description", value.description);
    write_member(object, "option", value.option);
    write_member(object, "mode", value.mode);
    return stream << object;
}

} // namespace QTX::veltra
