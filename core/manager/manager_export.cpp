/*
 * Runs the export and plug-in commands on the shared hub. An export checks both file names, holds
 * the take and then the output path, and only then makes an exporter, so a failure at one step
 * leaves the later ones undone. The type listing builds its exporters through the same lookup when
 * a type is named, or goes through all the instances the hub makes, and hands back sorted records
 * of them. Loading and unloading a plug-in library pass one shared gate, which refuses while
 * connected and closes the open sources first.
 */
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/lower_case.hpp"
#include "foundation/path_time_text.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/plugin/exporter_base.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/connector/connector.hpp"

#include <algorithm>
#include <filesystem>

// The export and plug-in commands: exporters are chosen by export type name or file extension,
// drive a take export through the hub, are listed for the user, and come and go with the
// plug-in libraries.
namespace QTX::veltra {

namespace fs = std::filesystem;
using command::call_text;
using command::holds;
using command::quote_text;
using command::refuse;
using severity = QTX::log::log_entry::severity;

namespace {

// Both modes when none is asked for.
constexpr int kAllModes = exporter::ModeNode | exporter::ModeStream;

} // namespace

// The lower-cased type is first looked up as an export type. When the hub has a match, the name it
// gives is used; otherwise the text itself is tried as a plug-in name. The result is null when no
// exporter could be made, so callers must test it.
std::unique_ptr<exporter::base> manager::get_exporter_instance(const std::string& type) {
    std::string name = lower_case(type);
    std::string found;
    if (hub->find_export_type(name, found)) {
        name = found;
    }
    auto exporter = hub->make_plugin_instance<exporter::base>(name);
    if (exporter) {
        log::log_line(severity::info, "using plugin file exporter for type ", quote_text(name));
    }
    return exporter;
}

bool manager::command_export(const std::string& output, const std::string& take,
                             const std::string& options, const std::string& type, int mode) {
    const std::string call = call_text("export", {output, take, options, type, mode});
    if (!command_is_filename(output)) {
        refuse(call, holds(call_text("is_filename", {output})));
        return false;
    }
    if (!command_file_exists(take)) {
        refuse(call, holds(call_text("file_exists", {take})));
        return false;
    }
    // The take is walked to once here, and read through the folder that walk reached.
    const auto take_file = hub->hold_file(take);
    if (!take_file) {
        return false;
    }
    std::string extension;
    const auto output_file = hub->hold_path(output, true, extension);
    if (!output_file) {
        return false;
    }
    auto exporter = get_exporter_instance(type);
    if (!exporter) {
        log::log_line(severity::error, "unknown export type ", quote_text(type), " for path name ",
                      quote_text(output));
        return false;
    }
    const bool exported = hub->export_take(*take_file, *output_file, options, mode, exporter);
    if (exported) {
        log::log_line(severity::info, "exported take to file, ",
                      quote_text(to_string(output_file->path)));
    }
    return exported;
}

std::unique_ptr<lua_usertype_list<lua_export_type>>
manager::command_get_export_type(int mask, const std::string& type) {
    const int modes = mask == 0 ? kAllModes : mask;
    std::vector<lua_export_type> found;
    if (!type.empty()) {
        // A type asked for by name is listed whatever its modes.
        if (const auto exporter = get_exporter_instance(type)) {
            found.emplace_back(exporter.get());
        }
    } else {
        for (const auto& exporter : hub->make_plugin_instances<exporter::base>()) {
            // One shared bit is enough: an exporter that supports both modes is listed for a mask
            // of ModeNode alone, and one without a common bit is left out.
            if ((exporter->get_export_mode() & modes) != 0) {
                found.emplace_back(exporter.get());
            }
        }
    }
    // std::unique drops only neighbours, so equal ids must be brought together first. The sort is
    // stable, so of two entries with the same id the one the hub returned first is kept.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const auto& a, const auto& b) { return a.id == b.id; }),
                found.end());
    if (found.empty()) {
        // Null, not an empty list, tells the caller that nothing matched.
        return nullptr;
    }
    for (auto& entry : found) {
        std::string option;
        // A setting named after the id replaces the option: for the id "abc" it is
        // "takeout_abc_option". When the read fails, the entry keeps the option it was built with.
        if (hub->read_system_value<std::string>("takeout_" + entry.id + "_option", option)) {
            entry.option = option;
        }
    }
    auto list = std::make_unique<lua_usertype_list<lua_export_type>>();
    list->items = std::move(found);
    return list;
}

bool manager::command_load_plugin(const std::string& name) {
    if (!close_sources_for_plugins("load_plugin", name) || !hub->load_plugin(name)) {
        return false;
    }
    // Reached only once the library is loaded. The result of the command is true from here on,
    // whatever the session does.
    command_initialize_session();
    return true;
}

bool manager::command_unload_plugin(const std::string& name) {
    return close_sources_for_plugins("unload_plugin", name) && hub->unload_plugin(name);
}

// Gives true when not connected and no source is left open. `command` is the name shown in the
// refusal and in the error line. If the load or unload that follows fails, the callers do not
// reopen the sources closed here.
bool manager::close_sources_for_plugins(const char* command, const std::string& name) {
    if (refuse_while_connected(call_text(command, {name}))) {
        return false;
    }
    // Sources of plug-in libraries must be gone before their library may be.
    if (!sources->is_empty() && !sources->close(command::all_nodes)) {
        log::log_line(severity::error, command, "(", quote_text(name),
                      "), failed to close all existing sources");
        return false;
    }
    return true;
}

} // namespace QTX::veltra
