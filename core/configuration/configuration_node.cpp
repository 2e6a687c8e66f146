/*
 * Brings a node's settings into their permitted ranges and keeps its rotate and pose angles paired
 * with the quaternions derived from them. The validator works on a copy: it first replaces
 * non-finite numbers with a fresh node's defaults, then clamps or snaps single fields and empties
 * a parent, uuid or geomagnetic list that does not qualify, so bad input is corrected and not
 * reported. Angles are written through the two setters alone, which share one helper; the
 * replacement step goes back through them when it has to repair an angle.
 */
#include "configuration/configuration_node.hpp"

#include "foundation/math_angle_unit.hpp"
#include "foundation/math_rotation_matrix.hpp"
#include "foundation/node_id.hpp"
#include "foundation/uuid.hpp"

#include <algorithm>
#include <cmath>

namespace QTX::veltra {

namespace {

constexpr double kTimeStepMin = 1e-6;
constexpr double kTimeStepMax = 1;
constexpr std::array<double, 6> kPipelineSelect = {-1, 0, 1, 3, 4, 5};
constexpr double kPipelineSelectMin = -1;
constexpr double kPipelineSelectMax = 5;

double clamp_unit(double v) {
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

// Gives the first entry not below v, so the table must ascend; a value past the end gets the last
// entry. With kGSelect, 5 gives 6, 9 gives 16 and an exact 8 stays 8.
template <std::size_t N> double raise_to_table(double v, const std::array<double, N>& table) {
    for (double entry : table) {
        if (!(entry < v)) {
            return entry;
        }
    }
    return table.back();
}

double valid_gselect(double g) {
    g = g < Valid::kGSelect.front() ? Valid::kGSelect.front() : g;
    g = g > Valid::kGSelect.back() ? Valid::kGSelect.back() : g;
    return raise_to_table(g, Valid::kGSelect);
}

double valid_time_step(double t) {
    // Zero and negative steps become 0, not the minimum. A positive step is held between the
    // limits: 1e-9 becomes 1e-6 and 5 becomes 1.
    if (t <= 0) {
        return 0;
    }
    return t < kTimeStepMin ? kTimeStepMin : (t > kTimeStepMax ? kTimeStepMax : t);
}

// Snaps to a listed value only within the tolerance and never rounds. 2 is inside the bounds but
// not listed, so it gives 0, as do 2.9 and 7.
double valid_pipeline_select(double p) {
    if (p < kPipelineSelectMin || p > kPipelineSelectMax) {
        return 0;
    }
    for (double entry : kPipelineSelect) {
        if (std::fabs(p - entry) <= kNodeTolerance) {
            return entry;
        }
    }
    return 0;
}

// Old firmware numbered its hardware 1 to 5; those numbers map onto the current versions.
double valid_node_version(double v) {
    if (v <= 0) {
        return 0;
    }
    if (v >= 16) {
        return 16;
    }
    // The bands are half-open: anything above 0 and below 2 gives 6, 2.5 gives 8 and 5 gives 13.
    // Each result comes back unchanged when it is validated again.
    if (v < 2) {
        return 6;
    }
    if (v < 3) {
        return 8;
    }
    if (v < 4) {
        return 11;
    }
    if (v < 5) {
        return 12;
    }
    if (v < 6) {
        return 13;
    }
    // Values from 6 to just below 16 get here, and a fraction goes up: 6.5 becomes 7.
    return raise_to_table(v, Valid::kNodeVersion);
}

bool near_zero(const configuration_node::triple& angles) {
    return std::all_of(angles.begin(), angles.end(),
                       [](double a) { return std::fabs(a) <= kNodeTolerance; });
}

math::quaternion<double> euler_degrees_to_quaternion(const configuration_node::triple& angles) {
    const math::vector<double> radians{angles[0] * math::kRadiansPerDegree,
                                       angles[1] * math::kRadiansPerDegree,
                                       angles[2] * math::kRadiansPerDegree};
    return math::matrix_to_quaternion<double>(math::euler_to_matrix<double>(radians));
}

// Angles within the tolerance of zero are exactly zero, with the identity as their quaternion.
void store_angles(const configuration_node::triple& given, configuration_node::triple& angles,
                  math::quaternion<double>& q) {
    // All three angles must be near zero for this; {1e-16, 0, 90} is stored as given.
    if (near_zero(given)) {
        angles = {0, 0, 0};
        q = math::quaternion<double>{};
        return;
    }
    angles = given;
    q = euler_degrees_to_quaternion(given);
}

// The defaults a fresh node holds: what a value without a number stands in for.
const configuration_node& defaults() {
    static const configuration_node node("", "", "");
    return node;
}

void finite_or(double& value, double fallback) {
    if (!std::isfinite(value)) {
        value = fallback;
    }
}

// Elements are replaced one by one, so {NaN, 10, 20} with a zero fallback becomes {0, 10, 20}. The
// result tells the caller whether derived data must be rebuilt.
template <std::size_t N>
bool finite_or(std::array<double, N>& values, const std::array<double, N>& fallback) {
    bool replaced = false;
    for (std::size_t i = 0; i < N; ++i) {
        if (!std::isfinite(values[i])) {
            values[i] = fallback[i];
            replaced = true;
        }
    }
    return replaced;
}

// JSON has no text for NaN or infinities: such a number would be saved as null and come back as
// a default, or make a whole list unreadable. Each one takes its field's default here, once.
void replace_non_finite(configuration_node& node) {
    const configuration_node& d = defaults();
    finite_or(node.gselect, d.gselect);
    finite_or(node.time_step, d.time_step);
    finite_or(node.gain, d.gain);
    finite_or(node.gain_sensor, d.gain_sensor);
    finite_or(node.track_gyroscope_bias, d.track_gyroscope_bias);
    finite_or(node.pipeline_select, d.pipeline_select);
    finite_or(node.node_version, d.node_version);
    finite_or(node.mass, d.mass);
    finite_or(node.calibrate, d.calibrate);
    finite_or(node.translate, d.translate);
    finite_or(node.translate_base, d.translate_base);
    finite_or(node.marker, d.marker);
    // Six reference values belong together: with one missing the set is no reference at all.
    if (!std::all_of(node.geomagnetic.begin(), node.geomagnetic.end(),
                     [](double v) { return std::isfinite(v); })) {
        node.geomagnetic = d.geomagnetic;
    }
    // The angles and their quaternion stay one: fixed angles derive the quaternion again.
    configuration_node::triple angles = node.get_rotate();
    // The setter runs only after a replacement, so finite angles keep the quaternion they already
    // have.
    if (finite_or(angles, d.get_rotate())) {
        node.set_rotate(angles);
    }
    angles = node.get_pose();
    if (finite_or(angles, d.get_pose())) {
        node.set_pose(angles);
    }
}

} // namespace

void configuration_node::set_rotate(const triple& angles) {
    store_angles(angles, rotate_, orient_);
}

void configuration_node::set_pose(const triple& angles) {
    store_angles(angles, pose_, pose_orient_);
}

void configuration_node::reset_calibration() {
    // Steps by pairs, bias to 0 and scale to 1. A fresh node holds 0 in the scales too, so it
    // differs from a reset one.
    for (std::size_t i = 0; i < kCalibrateSize; i += 2) {
        calibrate[i] = 0;
        calibrate[i + 1] = 1;
    }
    // Clears the low three bits and keeps the others: 13 (binary 1101) becomes 8.
    flags &= ~std::uint32_t{7};
}

bool configuration_node::operator==(const configuration_node& o) const {
    // Doubles are compared exactly, without kNodeTolerance, and a NaN makes a node unequal even to
    // itself. Key and run-time flags count too. A new field has to be added here, or nodes
    // differing only in it compare equal.
    return key == o.key && id == o.id && name == o.name && source == o.source &&
           gselect == o.gselect && time_step == o.time_step && gain == o.gain &&
           gain_sensor == o.gain_sensor && track_gyroscope_bias == o.track_gyroscope_bias &&
           pipeline_select == o.pipeline_select && node_version == o.node_version &&
           calibrate == o.calibrate && geomagnetic == o.geomagnetic && active == o.active &&
           bus == o.bus && parent == o.parent && parent_id == o.parent_id &&
           translate == o.translate && marker == o.marker && mass == o.mass && accel == o.accel &&
           translate_base == o.translate_base && uuid == o.uuid && flags == o.flags &&
           rotate_ == o.rotate_ && orient_ == o.orient_ && pose_ == o.pose_ &&
           pose_orient_ == o.pose_orient_;
}

configuration_node configuration_node_validator::operator()(configuration_node node) const {
    node.id = make_valid_id(node.id);
    // Must come before the range checks: NaN would pass through clamp_unit and valid_time_step
    // unchanged, and an infinite gain would become 1 instead of its default 0.5.
    replace_non_finite(node);
    node.gselect = valid_gselect(node.gselect);
    node.time_step = valid_time_step(node.time_step);
    node.gain = clamp_unit(node.gain);
    node.gain_sensor = clamp_unit(node.gain_sensor);
    node.track_gyroscope_bias = clamp_unit(node.track_gyroscope_bias);
    node.pipeline_select = valid_pipeline_select(node.pipeline_select);
    // The list is either absent or whole: five or seven values are dropped, not padded or cut.
    if (!node.geomagnetic.empty() &&
        node.geomagnetic.size() != configuration_node::kGeomagneticSize) {
        node.geomagnetic.clear();
    }
    node.node_version = valid_node_version(node.node_version);
    // Ids are compared in their normalised form, so another spelling of the node's own id is
    // caught as well. Longer loops through other nodes cannot be seen from here. A parent that is
    // kept stays as it was spelled.
    if (!node.parent.empty() &&
        (!is_valid_id(node.parent) || make_valid_id(node.parent) == make_valid_id(node.id))) {
        node.parent.clear();
    }
    if (!node.uuid.empty() && !utility::uuid::validate(node.uuid)) {
        node.uuid.clear();
    }
    return node;
}

} // namespace QTX::veltra
