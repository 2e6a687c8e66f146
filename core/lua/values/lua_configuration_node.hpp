#pragma once

#include "configuration/configuration_node.hpp"
#include "foundation/json.hpp"

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

namespace QTX::veltra {

class configuration;

// A script's handle on one configuration node: it shares the node's validated slot with the
// configuration and the node's reader, so every read shows the current node and every write is
// validated and seen by all holders. Copies share the same node.
class lua_configuration_node {
public:
    static constexpr const char* LuaType = "configuration_node";

    // A private node of its own (empty id, name and source, validated).
    lua_configuration_node() = default;
    // A handle on the node that `shared` holds.
    explicit lua_configuration_node(const configuration_node_value& shared) : node(shared) {}
    // A handle on a node of that configuration.
    lua_configuration_node(const configuration_node_value& shared,
                           std::weak_ptr<const configuration> holder)
        : node(shared), owner(std::move(holder)) {}

    // Each getter copies the node under its lock and takes one field from the copy.
    int get_key() const;
    std::string get_id() const;
    std::string get_name() const;
    std::string get_source() const;
    double get_gselect() const;
    double get_time_step() const;
    double get_gain() const;
    double get_gain_sensor() const;
    double get_pipeline_select() const;
    double get_track_gyroscope_bias() const;
    double get_node_version() const;
    std::array<double, configuration_node::kCalibrateSize> get_calibrate() const;
    // The first three values of the node's vector, or zeros when it holds fewer.
    std::array<double, 3> get_geomagnetic() const;
    bool get_active() const;
    bool get_bus() const;
    std::string get_parent() const;
    std::string get_parent_id() const;
    double get_mass() const;
    std::string get_uuid() const;
    int get_flags() const;
    std::array<double, 3> get_rotate() const;
    std::array<double, 3> get_translate() const;
    std::array<double, configuration_node::kMarkerSize> get_marker() const;

    // Each setter stores the node through the validator, which corrects what is out of range.
    void set_name(const std::string& value);
    void set_source(const std::string& value);
    void set_gselect(const double& value);
    void set_time_step(const double& value);
    void set_gain(const double& value);
    void set_gain_sensor(const double& value);
    void set_pipeline_select(const double& value);
    void set_track_gyroscope_bias(const double& value);
    // Left as it was, with a line, where the configuration's chains of parent fields would grow
    // deeper than its tree may be.
    void set_parent(const std::string& value);

    // The slot this handle shares.
    const configuration_node_value& shared() const { return node; }

    configuration_node_value node;
    // The configuration the node belongs to, when it does.
    std::weak_ptr<const configuration> owner;
    // The configuration tree document a bus device reported when it was enumerated; else empty.
    std::string tree_doc;
};

std::ostream& operator<<(std::ostream& stream, const lua_configuration_node& value);

} // namespace QTX::veltra

namespace QTX::format {
template <> struct json_uses_stream_printer<veltra::lua_configuration_node> : std::true_type {};
} // namespace QTX::format
