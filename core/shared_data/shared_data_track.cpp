// The tracker chain and the start-pose request that the frame road carries out.
#include "configuration/configuration_io.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>

namespace QTX::veltra {

namespace {
constexpr int kFloorPlaneTrackMode = 83;
} // namespace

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

bool shared_data::insert_tracker(std::unique_ptr<tracker::base> t) {
    if (!t) {
        return false;
    }
    const int mode = get_track_mode();
    t->set_log_callback([](int severity, const char* text, int code) {
        log::log_entry entry(static_cast<log::log_entry::severity>(severity), code);
        if (text != nullptr) {
            entry.message << text;
        }
        log::log::system_log().write(entry);
    });
    std::lock_guard lock(frame_data.mutex);
    hierarchy.apply();
    const bool result = t->initialize(hierarchy, mode);
    trackers.push_back(std::move(t));
    // Stable: trackers of equal priority keep the order in which they came.
    std::stable_sort(trackers.begin(), trackers.end(),
                     compare_priority<std::unique_ptr<tracker::base>>);
    return result;
}

void shared_data::clear_tracker() {
    std::lock_guard lock(frame_data.mutex);
    trackers.clear();
}

bool shared_data::set_pose(const std::string& name) {
    if (is_active_take()) {
        detail::log_line(log::log_entry::error, "failed to set pose during active take");
        return false;
    }
    std::lock_guard lock(frame_data.mutex);
    if (pose_requested) {
        return false;
    }
    pose_requested = true;
    pose_name = name;
    return true;
}

} // namespace QTX::veltra
