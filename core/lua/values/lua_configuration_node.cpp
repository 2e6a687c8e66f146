#include "lua/values/lua_configuration_node.hpp"

#include <algorithm>

namespace QTX::veltra {

namespace {

using format::json_scope_array;
using format::json_scope_object;
using format::write_member;

template <typename Range> json_scope_array inline_array(const Range& values) {
    json_scope_array array(0);
    format::append(array, values.begin(), values.end());
    return array;
}

} // namespace

int lua_configuration_node::get_key() const {
    // The low 32 bits, as scripts have always seen the key.
    return static_cast<int>(static_cast<std::uint32_t>(node.get().key));
}
std::string lua_configuration_node::get_id() const {
    return node.get().id;
}
std::string lua_configuration_node::get_name() const {
    return node.get().name;
}
std::string lua_configuration_node::get_source() const {
    return node.get().source;
}
double lua_configuration_node::get_gselect() const {
    return node.get().gselect;
}
double lua_configuration_node::get_time_step() const {
    return node.get().time_step;
}
double lua_configuration_node::get_gain() const {
    return node.get().gain;
}
double lua_configuration_node::get_gain_sensor() const {
    return node.get().gain_sensor;
}
double lua_configuration_node::get_pipeline_select() const {
    return node.get().pipeline_select;
}
double lua_configuration_node::get_track_gyroscope_bias() const {
    return node.get().track_gyroscope_bias;
}
double lua_configuration_node::get_node_version() const {
    return node.get().node_version;
}
std::array<double, configuration_node::kCalibrateSize>
lua_configuration_node::get_calibrate() const {
    return node.get().calibrate;
}
std::array<double, 3> lua_configuration_node::get_geomagnetic() const {
    const configuration_node copy = node.get();
    std::array<double, 3> field{};
    if (copy.geomagnetic.size() >= field.size()) {
        std::copy_n(copy.geomagnetic.begin(), field.size(), field.begin());
    }
    return field;
}
bool lua_configuration_node::get_active() const {
    return node.get().active;
}
bool lua_configuration_node::get_bus() const {
    return node.get().bus;
}
std::string lua_configuration_node::get_parent() const {
    return node.get().parent;
}
std::string lua_configuration_node::get_parent_id() const {
    return node.get().parent_id;
}
double lua_configuration_node::get_mass() const {
    return node.get().mass;
}
std::string lua_configuration_node::get_uuid() const {
    return node.get().uuid;
}
int lua_configuration_node::get_flags() const {
    return static_cast<int>(node.get().flags);
}
std::array<double, 3> lua_configuration_node::get_rotate() const {
    return node.get().get_rotate();
}
std::array<double, 3> lua_configuration_node::get_translate() const {
    return node.get().translate;
}
std::array<double, configuration_node::kMarkerSize> lua_configuration_node::get_marker() const {
    return node.get().marker;
}

// Field by field through the getters, so each value is read under the node's lock.
std::ostream& operator<<(std::ostream& stream, const lua_configuration_node& value) {
    const json_scope_array calibrate = inline_array(value.get_calibrate());
    const json_scope_array geomagnetic = inline_array(value.get_geomagnetic());
    const json_scope_array rotate = inline_array(value.get_rotate());
    const json_scope_array translate = inline_array(value.get_translate());
    const json_scope_array marker = inline_array(value.get_marker());

    json_scope_object object(0);
    write_member(object, "type", lua_configuration_node::LuaType);
    write_member(object, "key", value.get_key());
    write_member(object, "id", value.get_id());
    write_member(object, "name", value.get_name());
    write_member(object, "source", value.get_source());
    write_member(object, "gselect", value.get_gselect());
    write_member(object, "time_step", value.get_time_step());
    write_member(object, "gain", value.get_gain());
    write_member(object, "gain_sensor", value.get_gain_sensor());
    write_member(object, "track_gyroscope_bias", value.get_track_gyroscope_bias());
    write_member(object, "pipeline_select", value.get_pipeline_select());
    write_member(object, "node_version", value.get_node_version());
    write_member(object, "calibrate", calibrate);
    write_member(object, "geomagnetic", geomagnetic);
    write_member(object, "active", value.get_active());
    write_member(object, "bus", value.get_bus());
    write_member(object, "parent", value.get_parent());
    write_member(object, "parent_id", value.get_parent_id());
    write_member(object, "mass", value.get_mass());
    write_member(object, "uuid", value.get_uuid());
    write_member(object, "flags", value.get_flags());
    write_member(object, "rotate", rotate);
    write_member(object, "translate", translate);
    write_member(object, "marker", marker);
    return stream << object;
}

} // namespace QTX::veltra
