// The skeleton built from the configuration, the tracker chain, and the pose requests.
#include "configuration/configuration_io.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "foundation/public.hpp"
#include "shared_data/shared_data.hpp"
#include "shared_data/tracker_scope.hpp"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/graph/copy.hpp>
#include <cmath>

namespace QTX::veltra {

namespace detail {
// One value per thread: a scope opened by one thread does not make lock_frame refuse a call from
// another.
thread_local const void* tracker_scope::current = nullptr;
} // namespace detail

namespace {

// Returned by get_track_mode when floor_plane is set and track_mode gives no positive value.
constexpr int kFloorPlaneTrackMode = 83;
constexpr int kLocalModeMax = track::LocalPose;
// Stands when no local_mode setting is stored. A stored value out of range becomes kLocalModeMax
// instead.
constexpr int kLocalModeDefault = track::LocalStart;
// Actor dimensions are given relative to this height (centimetres).
constexpr double kReferenceHeight = 178;
constexpr double kHeightTolerance = 0.001;
// How long set_pose_marker lets get_all wait for a frame.
constexpr auto kMarkerWait = std::chrono::seconds(2);

using quaternion = track::hierarchy::quaternion;

// Returns the index of the name in math::kRotationOrderName after trimming and lower-casing it. A
// name that matches no entry gives 0, the same result as the first entry, so callers cannot tell
// the two apart.
int rotation_order_from_name(std::string name) {
    boost::algorithm::trim(name);
    boost::algorithm::to_lower(name);
    for (std::size_t i = 0; i < math::kRotationOrderName.size(); ++i) {
        if (name == math::kRotationOrderName[i]) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

} // namespace

// Translates one configuration node into a skeleton node. The marker array is laid out as w, x, y,
// z of the rotation at 0 to 3 and the translation at 4 to 6; set_pose_marker writes the rotation
// back in the same order, so the two must change together.
track::transformation_node configuration_to_hierarchy(const configuration_node_value& value) {
    const configuration_node node = value.get();
    track::transformation_node out;
    out.key = node.key;
    out.id = node.id;
    out.name = node.name;
    // A bus node is inactive in the skeleton even when the configuration marks it active.
    out.active = node.active && !node.bus;
    out.time_step = node.time_step;
    out.orient = node.get_orient();
    out.pose_orient = node.get_pose_orient();
    out.translate = {node.translate[0], node.translate[1], node.translate[2]};
    out.marker.rotation = {node.marker[0], node.marker[1], node.marker[2], node.marker[3]};
    out.marker.translation = {node.marker[4], node.marker[5], node.marker[6]};
    out.mass = node.mass;
    return out;
}

// Takes the frame mutex, or returns a lock that owns nothing when this thread is already inside
// tracker code of this hub. The mutex is not recursive, so locking it again there would hang the
// thread. Callers must test the result before they touch shared state.
std::unique_lock<std::mutex> shared_data::lock_frame(const char* operation) const {
    if (detail::tracker_scope::inside(this)) {
        log::log_line(log::log_entry::error, "refused ", operation,
                      ", called from tracker code while the hub holds its frame lock");
        return {};
    }
    return std::unique_lock(frame_data.mutex);
}

// A positive track_mode wins, then a positive floor_plane, then whatever track_mode held. With
// track_mode -1 and floor_plane 1 the result is 83; with track_mode -1 alone it is -1, so callers
// can receive a negative mode.
int shared_data::get_track_mode() {
    int mode = 0;
    const bool has_mode = read_system_value<int>("track_mode", mode);
    if (has_mode && mode > 0) {
        return mode;
    }
    int floor_plane = 0;
    if (read_system_value<int>("floor_plane", floor_plane) && floor_plane > 0) {
        return kFloorPlaneTrackMode;
    }
    return has_mode ? mode : 0;
}

bool shared_data::hierarchy_initialize(const configuration_graph& dag,
                                       track::hierarchy& out) const {
    auto& graph = out.dag();
    graph.clear();
    // The two graphs hold different node types, so a vertex copier converts each node on the way.
    // Edges go through the default copier.
    boost::copy_graph(dag, graph,
                      boost::vertex_copy([&](configuration_vertex from, std::size_t to) {
                          boost::get(boost::vertex_name, graph, to) =
                              configuration_to_hierarchy(boost::get(boost::vertex_name, dag, from));
                      }));
    auto& keys = out.list();
    keys.clear();
    for (std::size_t v = 0; v < boost::num_vertices(graph); ++v) {
        keys.emplace(boost::get(boost::vertex_name, graph, v).key, v); // the first vertex wins
    }
    // An empty configuration counts as a failure, and initialize is not called for it.
    return !keys.empty() && out.initialize();
}

// Returns a copy made while the lock is held, so the caller can work on it without the lock. A
// refused lock gives an empty LocalDirect skeleton.
track::hierarchy shared_data::get_hierarchy() const {
    auto lock = lock_frame("get_hierarchy");
    if (!lock) {
        return track::hierarchy(track::LocalDirect);
    }
    return hierarchy;
}

track::LocalMode shared_data::get_local_mode() {
    int mode = kLocalModeDefault;
    // Out of range on either side ends at the maximum, not at the nearer bound: -1 gives
    // kLocalModeMax, not 0.
    if (read_system_value<int>("local_mode", mode) && (mode < 0 || mode > kLocalModeMax)) {
        mode = kLocalModeMax;
    }
    return static_cast<track::LocalMode>(mode);
}

// Builds the new skeleton and reads the settings without the frame lock, then swaps everything in
// and restarts the trackers under it. A failed build still replaces the old skeleton, with an
// empty one, and is reported through the return value.
bool shared_data::update_hierarchy() {
    const configuration_graph dag = config ? config->get_dag() : configuration_graph();

    const track::LocalMode mode = get_local_mode();
    track::hierarchy rebuilt(mode);
    const bool result = hierarchy_initialize(dag, rebuilt);
    if (!result) {
        rebuilt = track::hierarchy(mode);
    }

    const int track_mode = get_track_mode();
    int setting = 0;
    bool no_track = false;
    // A non-zero track_mode decides alone, by its sign; _no_track counts only when track_mode is
    // missing or 0. With track_mode 5 and _no_track 1 the trackers are still initialized.
    if (read_system_value<int>("track_mode", setting) && setting != 0) {
        no_track = setting < 0;
    } else {
        int flag = 0;
        no_track = read_system_value<int>("_no_track", flag) && flag > 0;
    }
    std::string order_name;
    read_system_value<std::string>("euler_order", order_name);
    const int order = rotation_order_from_name(order_name);

    auto lock = lock_frame("update_hierarchy");
    if (!lock) {
        return false;
    }
    hierarchy = std::move(rebuilt);
    euler_order = order;
    // Angles and order are read together by get_euler, so angles computed under the old order must
    // not survive the change.
    std::fill(std::begin(euler_angles), std::end(euler_angles), 0.0);
    hierarchy.apply();
    {
        // Marks this thread as running tracker code, so that a tracker calling back into the hub
        // is refused by lock_frame instead of waiting for the mutex held here.
        detail::tracker_scope scope(this);
        for (auto& t : trackers) {
            if (!t) {
                continue;
            }
            t->reset();
            // Switching tracking off skips only initialize; the reset above still happens.
            if (!no_track) {
                t->initialize(hierarchy, track_mode);
            }
        }
    }
    tracking = false;
    return result;
}

// Refreshes keys, reference vectors and scaled translations in the configuration, then rebuilds
// the skeleton. Nodes with a valid key are written back even if another node's key is invalid, but
// then the skeleton is not rebuilt and no state change is set.
bool shared_data::update_configuration() {
    if (is_active_take() || !config) {
        return false;
    }
    const configuration_node_map nodes = config->get_list();
    if (nodes.empty()) {
        return false;
    }
    std::vector<double> geomagnetic;
    if (compute_reference()) {
        geomagnetic = get_reference();
    }
    const std::vector<double> actor = get_ractor();
    // 0 means no scaling. An actor of 89 gives 89 / 178 = 0.5, so a base translation of 40 becomes
    // 20.
    double scale = 0;
    if (!actor.empty() && std::abs(kReferenceHeight - actor[0]) > kHeightTolerance) {
        scale = actor[0] / kReferenceHeight;
    }

    bool every_key = true;
    for (const auto& [id, value] : nodes) {
        configuration_node node = value.get();
        node.key = get_channel_key(id, false);
        // A node's own vector takes precedence; the computed reference only fills an empty one.
        if (node.geomagnetic.empty() && !geomagnetic.empty()) {
            node.geomagnetic = geomagnetic;
        }
        if (scale != 0) {
            for (std::size_t i = 0; i < node.translate.size(); ++i) {
                // Scaled from translate_base, so repeated calls do not multiply the factor into an
                // already scaled value.
                node.translate[i] = node.translate_base[i] * scale;
            }
        }
        if (is_valid_key(node.key)) {
            // The map entries are const in this loop, so set is called on a copy.
            auto slot = value;
            slot.set(std::move(node));
        } else {
            every_key = false;
        }
    }
    if (!every_key || !update_hierarchy()) {
        return false;
    }
    set_state_change(state_change(state_change::Configure));
    return true;
}

bool shared_data::set_pose(const std::string& name) {
    if (is_active_take()) {
        log::log_line(log::log_entry::error, "failed to set pose during active take");
        return false;
    }
    auto lock = lock_frame("set_pose");
    // There is one slot for a request: while one is pending, a second is refused and cannot
    // overwrite its name.
    if (!lock || pose_requested) {
        return false;
    }
    pose_requested = true;
    pose_name = name;
    return true;
}

bool shared_data::set_pose_marker(const std::string& name) {
    if (is_active_take()) {
        log::log_line(log::log_entry::error, "failed to set pose during active take");
        return false;
    }
    frame_map frame;
    if (!get_all(frame, kMarkerWait)) {
        return false;
    }
    return set_pose_marker(name, frame);
}

// Uses the Gq of each sample as start pose on a private copy of the skeleton, reads back the
// marker rotations this yields, stores them in the configuration and rebuilds the hub's skeleton
// from it.
bool shared_data::set_pose_marker(const std::string& name, const frame_map& frame) {
    track::hierarchy::pose_map pose;
    for (const auto& [key, node] : frame) {
        const double* q = &node.values[track::kSlotGq];
        pose.emplace(key, quaternion{q[0], q[1], q[2], q[3]});
    }
    track::hierarchy copy = get_hierarchy();
    copy.set_local_mode(track::LocalPose);
    if (pose.size() != frame.size()) {
        log::log_line(log::log_entry::error, "failed to copy output data into start pose");
        return false;
    }
    if (!copy.set_start_pose(pose)) {
        log::log_line(log::log_entry::error, "failed to set start pose");
        return false;
    }
    for (auto& [key, q] : pose) {
        const track::transformation_node node = copy.get_node(key);
        // An entry for which the skeleton returns another node keeps the quaternion from the
        // frame.
        if (node.key == key) {
            q = node.marker.rotation;
        }
    }

    std::size_t count = 0;
    // Without a configuration the loop runs over an empty map, count stays 0 and the call fails
    // below.
    for (const auto& [id, value] : config ? config->get_list() : configuration_node_map()) {
        configuration_node node = value.get();
        const bool below = name.empty() || config->is_ancestor(name, node.id);
        if (!node.active || node.bus || !below) {
            continue;
        }
        const auto it = pose.find(node.key);
        if (it == pose.end()) {
            continue;
        }
        // Only the rotation is replaced; the marker translation at 4 to 6 stays.
        node.marker[0] = it->second.w;
        node.marker[1] = it->second.x;
        node.marker[2] = it->second.y;
        node.marker[3] = it->second.z;
        auto slot = value;
        slot.set(std::move(node));
        ++count;
    }
    if (count == 0) {
        log::log_line(log::log_entry::error,
                      "failed to initialize marker definition for at least one ", Public::Name);
        return false;
    }
    if (!update_hierarchy()) {
        log::log_line(log::log_entry::error,
                      "failed to initialize node hierarchy based on updated marker set");
        return false;
    }
    log::log_line(log::log_entry::info, "initialized marker set for ", count, " ", Public::Name,
                  "s");
    return true;
}

math::euler<double> shared_data::get_euler() const {
    math::euler<double> out;
    auto lock = lock_frame("get_euler");
    if (lock) {
        out.order = static_cast<math::euler<double>::RotationOrder>(euler_order);
        std::copy(std::begin(euler_angles), std::end(euler_angles), out.angles.begin());
    }
    return out;
}

// Takes ownership of the tracker. The return value tells whether initialize succeeded, not whether
// the tracker was added.
bool shared_data::insert_tracker(std::unique_ptr<tracker::base> t) {
    if (!t) {
        return false;
    }
    const int mode = get_track_mode();
    // Installed before initialize, so messages from there reach the log too. The lambda captures
    // nothing and so does not depend on the hub's lifetime.
    t->set_log_callback([](int severity, const char* text, int code) {
        log::log_entry entry(static_cast<log::log_entry::severity>(severity), code);
        if (text != nullptr) {
            entry.message << text;
        }
        log::log::system_log().write(entry);
    });
    auto lock = lock_frame("insert_tracker");
    if (!lock) {
        return false;
    }
    hierarchy.apply();
    bool result = false;
    {
        detail::tracker_scope scope(this);
        result = t->initialize(hierarchy, mode);
    }
    // Added even when initialize failed; update_hierarchy tries it again with the next skeleton.
    trackers.push_back(std::move(t));
    // Stable: trackers of equal priority keep the order in which they came.
    std::stable_sort(trackers.begin(), trackers.end(),
                     compare_priority<std::unique_ptr<tracker::base>>);
    return result;
}

// Appends initialized clones to out without clearing it, and leaves the hub's own trackers in
// place. A clone that fails to initialize is dropped; the result is true if at least one was
// added.
bool shared_data::make_tracker_list(const std::string&,
                                    std::vector<std::unique_ptr<tracker::base>>& out) {
    const int mode = get_track_mode();
    auto lock = lock_frame("make_tracker_list");
    if (!lock) {
        return false;
    }
    hierarchy.apply();
    detail::tracker_scope scope(this);
    bool appended = false;
    for (auto& t : trackers) {
        if (!t) {
            continue;
        }
        auto copy = t->clone();
        if (copy && copy->initialize(hierarchy, mode)) {
            out.push_back(std::move(copy));
            appended = true;
        }
    }
    return appended;
}

void shared_data::clear_tracker() {
    auto lock = lock_frame("clear_tracker");
    if (!lock) {
        return;
    }
    // Destroying the trackers runs their code under the frame lock, so the scope is needed here as
    // well.
    detail::tracker_scope scope(this);
    trackers.clear();
}

} // namespace QTX::veltra
