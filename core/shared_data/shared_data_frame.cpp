// The frame road: sources merge their nodes into the current frame; a frame in which every
// awaited node has reported is completed under the frame lock, then published without it, and
// last handed to an open take.
#include "configuration/configuration_io.hpp"
#include "foundation/log_line.hpp"
#include "foundation/math_euler.hpp"
#include "shared_data/shared_data.hpp"
#include "shared_data/tracker_scope.hpp"

#include <utility>

namespace QTX::veltra {

namespace {

using node_t = track::basic_data_node<double>;
using quaternion = track::hierarchy::quaternion;

// A tracker that takes longer than the device period per frame holds every source back.
constexpr auto kTrackerBudget = std::chrono::milliseconds(10);

// Reads four neighbouring values in w, x, y, z order, the order in which complete_frame writes the
// local ones; slot is the index of w, so slot + 3 must still lie inside the node's values.
quaternion read_quaternion(const node_t& node, std::size_t slot) {
    return quaternion{node.values[slot], node.values[slot + 1], node.values[slot + 2],
                      node.values[slot + 3]};
}

// The copy each reader thread publishes from. Kept per thread so that copying a frame reuses the
// map nodes of the last one instead of allocating; a listener that publishes again from inside
// its slot gets a copy of its own.
struct publish_buffer {
    shared_data::frame_map frame;
    // True while an owning publish_slot lives on this thread; it tells a nested one that the
    // shared map is in use.
    bool busy = false;
};

thread_local publish_buffer tls_publish;

class publish_slot {
public:
    // Ownership is settled before busy is raised: the outermost slot finds it false and takes the
    // thread's map, a nested one finds it true and falls back to own_.
    publish_slot() : owner_(!tls_publish.busy) {
        if (owner_) {
            tls_publish.busy = true;
        }
    }
    // Only the owner lowers the flag. If a nested slot did so, the next one would overwrite the
    // map that the outer call is still publishing.
    ~publish_slot() {
        if (owner_) {
            tls_publish.busy = false;
        }
    }
    publish_slot(const publish_slot&) = delete;
    publish_slot& operator=(const publish_slot&) = delete;

    // The thread's map still holds the previous frame, so assign to it before reading.
    shared_data::frame_map& frame() { return owner_ ? tls_publish.frame : own_; }

private:
    bool owner_;
    shared_data::frame_map own_;
};

} // namespace

// Faults gathered under the frame lock and written to the log after its release, so that logging
// does not hold up other sources.
struct shared_data::frame_faults {
    struct line {
        std::string text;
        std::uint64_t held_back;
    };
    // Empty on every frame without a fault, so the normal path allocates nothing here.
    std::vector<line> lines;
};

// The cast selects the const overload; without it this function would call itself forever.
bool shared_data::set_all(std::uint64_t source_key, std::uint64_t second_key, frame_map& nodes) {
    return set_all(source_key, second_key, static_cast<const frame_map&>(nodes));
}

bool shared_data::set_all(std::uint64_t, std::uint64_t, const frame_map& nodes) {
    if (nodes.empty()) {
        return false;
    }
    // Declared outside the locked block because the listeners and the take read the copy after the
    // lock is gone.
    publish_slot slot;
    frame_faults faults;
    std::size_t matched = 0;
    bool complete = false;
    bool recordable = false;
    {
        auto lock = lock_frame("set_all");
        if (!lock) {
            return false;
        }
        auto& frame = frame_data.value;
        for (const auto& [key, node] : nodes) {
            // Unregistered keys are skipped but not counted. With three nodes of which two are
            // known, both are merged, matched is 2 and the call returns false.
            const auto it = frame.find(key);
            if (it == frame.end()) {
                continue;
            }
            // The whole node is replaced, flags included, so a later merge without kChannelGq
            // removes that flag even from a node that has already reported.
            it->second = node;
            ++matched;
            if (node.flags & track::kChannelGq) {
                const auto c = frame_data.state.find(key);
                // A node counts once per frame: sent twice before completion, it raises the
                // counter only the first time.
                if (c != frame_data.state.end() && !c->second.reported) {
                    c->second.reported = true;
                    ++frame_data.reported;
                }
            }
        }
        // An empty frame has nothing to complete: no channel is registered.
        complete = !frame.empty() && frame_data.reported == frame.size();
        if (complete) {
            // Preset nodes start the next frame as already reported. With five nodes of which two
            // are preset, the counter restarts at 2 and three more reports complete the frame.
            for (auto& [key, c] : frame_data.state) {
                c.reported = c.preset;
            }
            frame_data.reported = frame_data.preset;

            // An active node without kChannelGq keeps the frame from complete_frame and from the
            // take, but the frame is still published.
            recordable = true;
            for (const auto& [key, node] : frame) {
                if (node.active && !(node.flags & track::kChannelGq)) {
                    recordable = false;
                    break;
                }
            }
            if (recordable) {
                complete_frame(faults);
            }
            slot.frame() = frame;
            // The extra copy is made only while a get_all call is waiting for it.
            if (frame_data.waiting > 0) {
                frame_data.last_published = frame;
            }
            ++frame_data.published;
        }
    }
    log_frame_faults(faults);
    if (complete) {
        frame_data.ready.notify_all();
        // Listeners run on the thread whose call completed the frame, and read the copy, which
        // other sources cannot change.
        frame_signal(slot.frame());
    }
    const bool result = matched == nodes.size();
    if (result && complete && recordable) {
        write_take(slot.frame());
    }
    return result;
}

// Skeleton, start pose, trackers and Euler angles; called with the frame lock held.
void shared_data::complete_frame(frame_faults& faults) {
    auto& frame = frame_data.value;
    // All current orientations go in before any local one is read, so the second loop does not mix
    // this frame with the last.
    for (const auto& [key, node] : frame) {
        hierarchy.set_current(key, read_quaternion(node, track::kSlotGq));
    }
    for (auto& [key, node] : frame) {
        const quaternion q = hierarchy.get_local_orient(key, false);
        node.flags |= track::kChannelLq;
        node.values[track::kSlotLq] = q.w;
        node.values[track::kSlotLq + 1] = q.x;
        node.values[track::kSlotLq + 2] = q.y;
        node.values[track::kSlotLq + 3] = q.z;
    }

    const auto now = log::repeat_limiter::clock::now();
    // The limiter may refuse a repeated text; an admitted one carries the count that
    // log_frame_faults prints as not logged.
    auto fault = [&](std::string text) {
        if (const auto passed = frame_log_limit.admit(text, now)) {
            faults.lines.push_back({std::move(text), passed->count});
        }
    };

    bool pose_set = false;
    std::string pose;
    // The request is cleared only on success; after a failure it stays pending and is tried again
    // on the next completed frame.
    if (pose_requested) {
        track::hierarchy::pose_map start;
        for (const auto& [key, node] : frame) {
            start.emplace(key, read_quaternion(node, track::kSlotGq));
        }
        if (start.size() != frame.size()) {
            fault("failed to copy output data into start pose");
        } else if (hierarchy.set_start_pose(start)) {
            pose = std::move(pose_name);
            pose_name.clear();
            pose_requested = false;
            pose_set = true;
        } else {
            fault("failed to set start pose");
        }
    }

    // Starts at false for each completed frame and ends true if at least one enabled tracker
    // updated.
    tracking = false;
    detail::tracker_scope scope(this);
    for (auto& t : trackers) {
        if (!t || !t->is_enabled()) {
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const bool updated = t->update(frame, pose_set, pose);
        // The budget applies to each tracker separately: two that take 6 ms each raise no fault,
        // although together they hold the lock for 12 ms.
        if (std::chrono::steady_clock::now() - started > kTrackerBudget) {
            // Tracker code holds the frame lock: every source waits while it runs.
            fault("tracker." + t->get_plugin_name() +
                  " plugin update took longer than a frame period (10 ms)");
        }
        if (updated) {
            tracking = true;
        } else {
            fault("failed to call tracker." + t->get_plugin_name() + " plugin update");
            t->reset();
        }
    }

    // Runs after the trackers, so the angles follow the local quaternions as they stand after the
    // updates. An active node that already carries Euler angles keeps them.
    for (auto& [key, node] : frame) {
        if (node.active && (node.flags & track::kChannelEuler)) {
            continue;
        }
        const auto angles =
            math::quaternion_to_euler(euler_order, read_quaternion(node, track::kSlotLq));
        for (int i = 0; i < 3; ++i) {
            euler_angles[i] = angles[i];
            node.values[track::kSlotEuler + i] = angles[i];
        }
        node.flags |= track::kChannelEuler;
    }
}

void shared_data::log_frame_faults(const frame_faults& faults) {
    for (const auto& line : faults.lines) {
        if (line.held_back > 0) {
            log::log_line(log::log_entry::error, line.text, " (", line.held_back,
                          " more not logged)");
        } else {
            log::log_line(log::log_entry::error, line.text);
        }
    }
}

// Waits for the next frame to complete rather than returning the current one. A zero or negative
// timeout waits without limit; on expiry out stays empty and the result is false.
bool shared_data::get_all(frame_map& out, std::chrono::seconds timeout) {
    out.clear();
    auto lock = lock_frame("get_all");
    if (!lock) {
        return false;
    }
    // Read under the lock, so no completion slips in between this and the wait. If it is 41, the
    // wait ends once the counter has moved on, and a spurious wake changes nothing.
    const std::uint64_t seen = frame_data.published;
    const auto moved = [&] { return frame_data.published != seen; };
    // Must be raised before the wait releases the lock, or set_all would skip the copy to
    // last_published.
    ++frame_data.waiting;
    bool woke = true;
    if (timeout > std::chrono::seconds::zero()) {
        woke = frame_data.ready.wait_until(lock, std::chrono::steady_clock::now() + timeout, moved);
    } else {
        frame_data.ready.wait(lock, moved);
    }
    --frame_data.waiting;
    // If two frames complete before this thread gets the lock back, it receives the later one.
    if (woke) {
        out = frame_data.last_published;
    }
    return !out.empty();
}

// Copies the frame as it stands, without waiting; it may hold new nodes beside others left from
// the previous frame.
bool shared_data::get_all_sync(frame_map& out) {
    auto lock = lock_frame("get_all_sync");
    if (lock) {
        out = frame_data.value;
    }
    return true;
}

// The slot is called after those already connected, inside set_all, so a slow listener delays the
// source that completed the frame.
boost::signals2::connection
shared_data::connect_listener(const frame_signal_type::slot_type& slot) {
    return frame_signal.connect(slot, boost::signals2::at_back);
}

boost::signals2::connection
shared_data::connect_state_listener(const state_signal_type::slot_type& slot) {
    return state_signal.connect(slot, boost::signals2::at_back);
}

// Takes the lock because complete_frame changes the flag while it runs; false can also mean that
// the lock was not obtained.
bool shared_data::is_tracking() const {
    auto lock = lock_frame("is_tracking");
    return lock && tracking;
}

} // namespace QTX::veltra
