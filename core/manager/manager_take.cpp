/*
 * Guards the hub's take functions with the unit's reading, taking and connection states. A command
 * that finds its precondition unmet passes the call's text and the missing condition to refuse and
 * returns false without reaching the hub. Starting, stopping and loading ask for the state again
 * once the hub has answered, so their true result rests on the state reached and not only on the
 * hub's word. The two commands that take a path look the file up first to explain a refusal, then
 * again to get its resolved path.
 */
#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/connector/connector.hpp"

#include <filesystem>

// The take and tracking commands: recording, loading a take for playback, running the trackers
// over a take file, and what the take slot holds. The hub records, loads and tracks; these
// commands add their preconditions.
namespace QTX::veltra {

namespace fs = std::filesystem;
using command::call_text;
using command::holds;
using command::refuse;
using severity = QTX::log::log_entry::severity;

bool manager::command_have_take() {
    return hub->is_inactive_take();
}

bool manager::command_is_tracking() {
    // The hub's own flag counts only while the nodes are reading; otherwise it is not even asked.
    return command_is_reading(command::all_nodes) && hub->is_tracking();
}

bool manager::command_start_take(const std::string& name, const std::string& description) {
    const std::string call = call_text("start_take", {});
    if (command_is_taking()) {
        refuse(call, "is_taking() == false");
        return false;
    }
    if (!command_is_reading(command::all_nodes)) {
        refuse(call, "is_reading() == true");
        return false;
    }
    if (!hub->start_take(name, description)) {
        return false;
    }
    return command_is_taking();
}

bool manager::command_stop_take() {
    if (!command_is_taking()) {
        refuse(call_text("stop_take", {}), "is_taking() == true");
        return false;
    }
    // A stop the hub accepts still fails here if the unit goes on taking.
    if (!hub->stop_take() || command_is_taking()) {
        return false;
    }
    // True also needs the nodes back in reading, so false can follow a recording that did end.
    return command_is_reading(command::all_nodes);
}

std::unique_ptr<lua_take> manager::command_get_take() {
    if (!command_have_take()) {
        return nullptr;
    }
    return std::make_unique<lua_take>(hub->get_take_info());
}

bool manager::command_load_take(const std::string& path) {
    const std::string call = call_text("load_take", {path});
    if (!command_file_exists(path)) {
        refuse(call, holds(call_text("file_exists", {path})));
        return false;
    }
    if (refuse_while_connected(call)) {
        return false;
    }
    fs::path resolved;
    if (!hub->file_exists(path, resolved)) {
        return false;
    }
    // The result is kept for later because the sources must be closed after a failed load too.
    const bool loaded = hub->load_take(resolved);
    // The session is gone either way: so are the sources of its nodes.
    sources->close(command::all_nodes);
    if (!loaded || !command_is_configured(command::all_nodes)) {
        return false;
    }
    return command_have_take();
}

bool manager::command_track_take(const std::string& path) {
    if (!command_file_exists(path)) {
        refuse(call_text("track_take", {path}), holds(call_text("file_exists", {path})));
        return false;
    }
    fs::path resolved;
    if (!hub->file_exists(path, resolved)) {
        return false;
    }
    shared_data::tracker_list trackers;
    // The trackers are fetched before the take is touched; without a list nothing is processed.
    if (!hub->copy_tracker_list(trackers)) {
        log::log_line(severity::error, "no Kavrel tracking plugin available");
        return false;
    }
    const std::string file = to_string(resolved);
    const bool tracked = hub->track_take(file, trackers);
    if (tracked) {
        log::log_line(severity::info, "processed Kavrel contact point data for take file, ",
                      command::quote_text(file));
    }
    return tracked;
}

} // namespace QTX::veltra
