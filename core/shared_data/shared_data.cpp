#include "shared_data/shared_data.hpp"

#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "shared_data/tracker_scope.hpp"

#include <system_error>
#include <utility>

namespace QTX::veltra {

namespace {
constexpr std::uint64_t kPrecision = 6;
} // namespace

shared_data::shared_data(std::shared_ptr<configuration> configuration_in)
    : config(std::move(configuration_in)), hierarchy(track::LocalDirect) {
    if (config) {
        config->set_precision(kPrecision);
    }
    configuration_node node = default_node.get();
    node.id = DefaultId;
    default_node.set(std::move(node));

    // A working folder that has gone away leaves the search path empty instead of throwing.
    std::error_code error;
    auto here = std::filesystem::current_path(error);
    if (!error) {
        std::lock_guard lock(path_mutex);
        search_path.push_back(std::move(here));
        search = std::make_shared<const path_search>(search_path);
    }
}

shared_data::~shared_data() {
    // Nothing is told of a reset by a hub that is going away.
    frame_signal.disconnect_all_slots();
    state_signal.disconnect_all_slots();
    clear();
    close_database();
    // A job that has not started is dropped; one that runs finishes first.
    jobs.stop();
    jobs.join();
}

bool shared_data::clear() {
    if (detail::tracker_scope::inside(this)) {
        log::log_line(log::log_entry::error,
                      "refused clear, called from tracker code while the hub holds its frame lock");
        return false;
    }
    if (is_active_take()) {
        stop_take();
    }
    {
        std::lock_guard lock(source_state_mutex);
        source_state.clear();
    }
    {
        std::lock_guard lock(frame_data.mutex);
        frame_data.value.clear();
        frame_data.state.clear();
        frame_data.reported = 0;
        frame_data.preset = 0;
        frame_data.last_published.clear();
        ++frame_data.published;
    }
    frame_data.ready.notify_all();

    // The listeners stay: the services that hold them serve the next session too, and their
    // quit listeners must outlive every configuration load.
    frame_signal(frame_map());
    state_signal(state_change(state_change::Unknown));

    {
        std::lock_guard lock(channel_mutex);
        channel_map.clear();
    }
    {
        std::lock_guard lock(key_mutex);
        key_map.clear();
        next_key = 1;
    }
    if (config) {
        config->clear();
    }
    {
        std::lock_guard lock(frame_data.mutex);
        hierarchy = track::hierarchy(track::LocalDirect);
        detail::tracker_scope scope(this);
        for (auto& t : trackers) {
            if (t) {
                t->reset();
            }
        }
        tracking = false;
    }
    return true;
}

} // namespace QTX::veltra
