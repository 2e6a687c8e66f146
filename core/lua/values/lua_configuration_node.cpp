/*
 * Gives scripts field access to one shared configuration node and prints that node as a JSON
 * document. A getter hands `node.read` a small lambda that picks out one value; a setter hands
 * `node.update` one that assigns one field, and the slot validates the outcome, so a later get may
 * show a corrected value instead of the one set. Only set_parent looks beyond the node, asking the
 * owning configuration first. The stream operator is built on the getters and reads once for each
 * member, so two members of one document can come from either side of another holder's write.
 */
#include "lua/values/lua_configuration_node.hpp"

#include "configuration/configuration.hpp"

#include <algorithm>

namespace QTX::veltra {

namespace {

using format::json_scope_array;
using format::json_scope_object;
using format::write_member;

// Depth 0 keeps the array on the line of the object around it. The range may be a temporary, as
// the getters' results are: it lives until the caller's statement ends, and the elements are
// appended before that.
template <typename Range> json_scope_array inline_array(const Range& values) {
    json_scope_array array(0);
    format::append(array, values.begin(), values.end());
    return array;
}

} // namespace

// The unsigned cast drops the high bits and the signed one reinterprets the rest: a key of
// 0x100000005 comes out as 5, and 0xFFFFFFFF as -1. Keys that differ only above bit 31 look the
// same to a script.
int lua_configuration_node::get_key() const {
    // The low 32 bits, as scripts have always seen the key.
    return static_cast<int>(
        static_cast<std::uint32_t>(node.read([](const configuration_node& n) { return n.key; })));
}
// The lambda's deduced return type is a plain std::string, so the text is copied out of the node.
// A lambda declared to return a reference would leave the caller with one to a node copy that is
// already gone. The same holds for the other getters.
std::string lua_configuration_node::get_id() const {
    return node.read([](const configuration_node& n) { return n.id; });
}
std::string lua_configuration_node::get_name() const {
    return node.read([](const configuration_node& n) { return n.name; });
}
std::string lua_configuration_node::get_source() const {
    return node.read([](const configuration_node& n) { return n.source; });
}
double lua_configuration_node::get_gselect() const {
    return node.read([](const configuration_node& n) { return n.gselect; });
}
double lua_configuration_node::get_time_step() const {
    return node.read([](const configuration_node& n) { return n.time_step; });
}
double lua_configuration_node::get_gain() const {
    return node.read([](const configuration_node& n) { return n.gain; });
}
double lua_configuration_node::get_gain_sensor() const {
    return node.read([](const configuration_node& n) { return n.gain_sensor; });
}
double lua_configuration_node::get_pipeline_select() const {
    return node.read([](const configuration_node& n) { return n.pipeline_select; });
}
double lua_configuration_node::get_track_gyroscope_bias() const {
    return node.read([](const configuration_node& n) { return n.track_gyroscope_bias; });
}
double lua_configuration_node::get_node_version() const {
    return node.read([](const configuration_node& n) { return n.node_version; });
}
std::array<double, configuration_node::kCalibrateSize>
lua_configuration_node::get_calibrate() const {
    return node.read([](const configuration_node& n) { return n.calibrate; });
}
std::array<double, 3> lua_configuration_node::get_geomagnetic() const {
    return node.read([](const configuration_node& n) {
        std::array<double, 3> field{};
        // All or nothing: a vector of two values gives 0, 0, 0 and not a partly filled field,
        // while one of five gives its first three. The size test also keeps copy_n from reading
        // past the end of a short vector.
        if (n.geomagnetic.size() >= field.size()) {
            std::copy_n(n.geomagnetic.begin(), field.size(), field.begin());
        }
        return field;
    });
}
bool lua_configuration_node::get_active() const {
    return node.read([](const configuration_node& n) { return n.active; });
}
bool lua_configuration_node::get_bus() const {
    return node.read([](const configuration_node& n) { return n.bus; });
}
std::string lua_configuration_node::get_parent() const {
    return node.read([](const configuration_node& n) { return n.parent; });
}
std::string lua_configuration_node::get_parent_id() const {
    return node.read([](const configuration_node& n) { return n.parent_id; });
}
double lua_configuration_node::get_mass() const {
    return node.read([](const configuration_node& n) { return n.mass; });
}
std::string lua_configuration_node::get_uuid() const {
    return node.read([](const configuration_node& n) { return n.uuid; });
}
int lua_configuration_node::get_flags() const {
    return static_cast<int>(node.read([](const configuration_node& n) { return n.flags; }));
}
// Calls the node's own get_rotate where get_translate reads a field. The call belongs inside the
// read, where the node it works on exists.
std::array<double, 3> lua_configuration_node::get_rotate() const {
    return node.read([](const configuration_node& n) { return n.get_rotate(); });
}
std::array<double, 3> lua_configuration_node::get_translate() const {
    return node.read([](const configuration_node& n) { return n.translate; });
}
std::array<double, configuration_node::kMarkerSize> lua_configuration_node::get_marker() const {
    return node.read([](const configuration_node& n) { return n.marker; });
}

// Each setter changes one field under the node's lock and stores the validated node, so a change
// another holder makes meanwhile is kept.
void lua_configuration_node::set_name(const std::string& value) {
    // The value is captured by reference, here and in the other setters, so `update` has to run
    // the lambda before it returns.
    node.update([&](configuration_node& n) { n.name = value; });
}
void lua_configuration_node::set_source(const std::string& value) {
    node.update([&](configuration_node& n) { n.source = value; });
}
// No range is tested here or in the numeric setters below; limits are the validator's part, so a
// new limit belongs there and then holds for every writer of the slot.
void lua_configuration_node::set_gselect(const double& value) {
    node.update([&](configuration_node& n) { n.gselect = value; });
}
void lua_configuration_node::set_time_step(const double& value) {
    node.update([&](configuration_node& n) { n.time_step = value; });
}
void lua_configuration_node::set_gain(const double& value) {
    node.update([&](configuration_node& n) { n.gain = value; });
}
void lua_configuration_node::set_gain_sensor(const double& value) {
    node.update([&](configuration_node& n) { n.gain_sensor = value; });
}
void lua_configuration_node::set_pipeline_select(const double& value) {
    node.update([&](configuration_node& n) { n.pipeline_select = value; });
}
void lua_configuration_node::set_track_gyroscope_bias(const double& value) {
    node.update([&](configuration_node& n) { n.track_gyroscope_bias = value; });
}
void lua_configuration_node::set_parent(const std::string& value) {
    // The check needs a live configuration: for a private node, or once the configuration is gone,
    // lock() gives null and the new parent goes straight to the update. While the check runs,
    // `config` keeps the configuration alive. The node's id is read before the update begins, so
    // that read is not nested in the update. A refusal returns without touching the node, and the
    // script gets no result that tells it so.
    if (const auto config = owner.lock(); config && !config->parent_fits(get_id(), value)) {
        return;
    }
    node.update([&](configuration_node& n) { n.parent = value; });
}

// Field by field through the getters, so each value is read under the node's lock.
std::ostream& operator<<(std::ostream& stream, const lua_configuration_node& value) {
    // The fixed-size vectors are turned into arrays first, because write_member takes each as one
    // finished value.
    const json_scope_array calibrate = inline_array(value.get_calibrate());
    const json_scope_array geomagnetic = inline_array(value.get_geomagnetic());
    const json_scope_array rotate = inline_array(value.get_rotate());
    const json_scope_array translate = inline_array(value.get_translate());
    const json_scope_array marker = inline_array(value.get_marker());

    json_scope_object object(0);
    // Written first so that a reader can tell the kind of document before the other members. The
    // handle's `owner` and `tree_doc` are not part of the document.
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
