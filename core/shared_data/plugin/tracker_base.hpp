#pragma once

#include "foundation/data_node.hpp"
#include "foundation/hierarchy.hpp"
#include "shared_data/plugin/plugin_base.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace QTX::track::offline {
template <typename T> class basic_data_stream;
}

namespace QTX::veltra::tracker {

// A skeleton tracker: refines every complete frame after the hub has oriented the skeleton, and
// a whole recorded take at once. The hub calls every per-frame operation under its frame lock,
// so a tracker must not call back into the hub.
class VELTRA_PLUGIN_INTERFACE base : public plugin::base {
public:
    using frame_map = std::map<std::uint64_t, track::basic_data_node<double>>;
    using log_callback = std::function<void(int severity, const char* text, int code)>;

    // Not called by the core; keeps the later operations in their places.
    virtual std::string get_plugin_description() const = 0;
    // Whether the tracker can work on this skeleton.
    virtual bool supports_hierarchy(track::hierarchy& hierarchy) = 0;
    virtual bool initialize(track::hierarchy& hierarchy, int track_mode) = 0;
    // May change the frame; start_pose_set is true on the frame that took a start pose.
    virtual bool update(frame_map& frame, bool start_pose_set, const std::string& pose_name) = 0;
    // The whole take at once, so that the tracker can look backwards and forwards in time.
    virtual bool update_stream(track::offline::basic_data_stream<double>& stream) = 0;
    virtual void reset() = 0;
    virtual bool is_enabled() = 0;
    // The chain runs lower priorities first.
    virtual int get_priority() = 0;
    virtual std::unique_ptr<base> clone() = 0;
    virtual void set_log_callback(log_callback callback) = 0;
};

} // namespace QTX::veltra::tracker
