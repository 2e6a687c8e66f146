#pragma once

#include "configuration/shared_value.hpp"
#include "foundation/math_quaternion.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace QTX::veltra {

namespace Schema::Configuration {

// The "type" value of every object of a configuration text.
inline constexpr const char* Node = "node";

// Key names under which node fields are stored in configuration texts.
namespace Attribute {
inline constexpr const char* Key = "key";
inline constexpr const char* Id = "id";
inline constexpr const char* Name = "name";
inline constexpr const char* Source = "source";
inline constexpr const char* GSelect = "gselect";
inline constexpr const char* TimeStep = "time_step";
inline constexpr const char* FilterGain = "gain";
inline constexpr const char* SensorGain = "gain_sensor";
inline constexpr const char* TrackGyroscopeBias = "track_gyroscope_bias";
inline constexpr const char* PipelineSelect = "pipeline_select";
inline constexpr const char* Calibrate = "calibrate";
inline constexpr const char* Geomagnetic = "geomagnetic";
inline constexpr const char* NodeVersion = "node_version";
inline constexpr const char* Active = "active";
inline constexpr const char* Bus = "bus";
inline constexpr const char* Parent = "parent";
inline constexpr const char* ParentId = "parent_id";
inline constexpr const char* Rotate = "rotate";
inline constexpr const char* Translate = "translate";
inline constexpr const char* Marker = "marker";
inline constexpr const char* Mass = "mass";
inline constexpr const char* TranslateBase = "translate_base";
inline constexpr const char* Pose = "pose";
inline constexpr const char* Uuid = "uuid";
inline constexpr const char* Accel = "accel";
} // namespace Attribute

} // namespace Schema::Configuration

// Lookup tables of the node validator, ascending.
namespace Valid {
inline constexpr std::array<double, 5> kGSelect = {2, 4, 6, 8, 16};
inline constexpr std::array<double, 12> kNodeVersion = {0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
} // namespace Valid

// Two doubles closer than this are the same value (ten machine epsilons).
inline constexpr double kNodeTolerance = 2.220446049250313e-15;

// The settings of one sensor node or skeleton segment. A plain value; long-lived holders keep it
// in a validated shared slot (configuration_node_value).
class configuration_node {
public:
    static constexpr std::size_t kCalibrateSize = 18;
    static constexpr std::size_t kGeomagneticSize = 6;
    static constexpr std::size_t kMarkerSize = 7;
    using triple = std::array<double, 3>;

    // Defined here, so that plug-ins can make nodes without the core's objects.
    configuration_node(const std::string& id_, const std::string& name_, const std::string& source_)
        : id(id_), name(name_), source(source_) {}
    // Empty id, name and source; graph vertices and fresh slots need a default-made value.
    configuration_node() : configuration_node("", "", "") {}

    std::uint64_t key = 0;
    std::string id;
    std::string name;
    std::string source;
    double gselect = 2;
    double time_step = 0.01;
    double gain = 0.5;
    double gain_sensor = 1;
    double track_gyroscope_bias = 1;
    double pipeline_select = 0;
    double node_version = 0;
    // Nine (bias, scale) pairs: ax, ay, az, mx, my, mz, gx, gy, gz.
    std::array<double, kCalibrateSize> calibrate{};
    // Empty, or the reference magnetic field followed by the reference direction of gravity.
    std::vector<double> geomagnetic;
    bool active = true;
    bool bus = false;
    std::string parent;
    std::string parent_id;
    triple translate{};
    std::array<double, kMarkerSize> marker{1, 0, 0, 0, 0, 0, 0};
    double mass = 0;
    bool accel = false;
    triple translate_base{};
    std::string uuid;
    // Run-time bits, never stored; the low three mark the calibration state.
    std::uint32_t flags = 0;

    const triple& get_rotate() const { return rotate_; }
    const triple& get_pose() const { return pose_; }
    const math::quaternion<double>& get_orient() const { return orient_; }
    const math::quaternion<double>& get_pose_orient() const { return pose_orient_; }

    // Store the angles (degrees) and derive the quaternion that belongs to them.
    void set_rotate(const triple& angles);
    void set_pose(const triple& angles);

    void reset_calibration();

    bool operator==(const configuration_node& other) const;
    bool operator!=(const configuration_node& other) const { return !(*this == other); }

private:
    triple rotate_{};
    math::quaternion<double> orient_{};
    triple pose_{};
    math::quaternion<double> pose_orient_{};
};

// Brings every field of a node into range; never refuses.
struct configuration_node_validator {
    configuration_node operator()(configuration_node node) const;
};

using configuration_node_value =
    utility::basic_validated_shared_value<configuration_node, configuration_node_validator>;

} // namespace QTX::veltra
