#include "configuration/path_search.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/log.hpp"
#include "foundation/log_line.hpp"
#include "foundation/lower_case.hpp"
#include "foundation/node_id.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/whole_file.hpp"
#include "lua/lua_state.hpp"
#include "manager/database_template.hpp"
#include "manager/date_time_text.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/plugin/exporter_base.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

// The session and scripting commands: data folder, log file, search path, scripts and the small
// utilities.
namespace QTX::veltra {

namespace fs = std::filesystem;
using command::call_text;
using command::holds;
using command::quote_text;
using command::refuse;
using severity = QTX::log::log_entry::severity;

namespace {

constexpr const char* kTakeFolder = "take";
constexpr const char* kPreferenceFolder = "default";
constexpr int kFirstStateCode = 1;
constexpr int kLastStateCode = 16;

// The folder the walk held, made when it is missing, entered without following a link: none is
// made where a link swapped in meanwhile leads. Closed, with errno telling why, when it cannot be.
open_descriptor enter_held_folder(const held_name& held) {
    constexpr int kEnter = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (held.facts) {
        return held.object.duplicate();
    }
    if (::mkdirat(held.folder.get(), held.leaf.c_str(), 0777) != 0 && errno != EEXIST) {
        return open_descriptor();
    }
    return open_descriptor(::openat(held.folder.get(), held.leaf.c_str(), kEnter));
}

// A folder of the data folder, reached (and made) from its held descriptor; closed, logged with
// `failure`, when it cannot be had.
open_descriptor make_folder(const shared_data& hub, const fs::path& folder, const char* failure) {
    std::string extension;
    const auto place = hub.hold_path(to_string(folder), false, extension, true);
    open_descriptor made = place ? enter_held_folder(place->held) : open_descriptor();
    struct stat facts {};
    if (!made.is_open() || ::fstat(made.get(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
        log::log_line(severity::warn, failure, quote_text(to_string(folder)));
        return open_descriptor();
    }
    return made;
}

} // namespace

lua_preference manager::copy_preference() const {
    std::lock_guard lock(preference_mutex);
    return preference;
}

bool manager::read_along_search_path(const std::string& path, std::string& text,
                                     bool report_empty) const {
    const auto found = hub->hold_file(path);
    if (!found) {
        return false;
    }
    std::string why;
    if (!file_to_string(found->held, text, why)) {
        const auto& facts = found->held.facts;
        if (!report_empty && facts && S_ISREG(facts->st_mode) && facts->st_size == 0) {
            return false;
        }
        log::log_line(severity::error, "failed to read file ", quote_text(to_string(found->path)),
                      ", ", why);
        return false;
    }
    return true;
}

bool manager::write_document(const std::string& path, const std::string& text) {
    std::string extension;
    const auto target = hub->hold_path(path, true, extension);
    return target && hub->write_document(*target, text);
}

std::string manager::run_script_file(const std::string& script) {
    std::string text;
    if (!read_along_search_path(script, text)) {
        return {};
    }
    return lua->command_line(text, script);
}

bool manager::command_set_data_path(const std::string& path) {
    if (command_is_taking()) {
        refuse(call_text("set_data_path", {path}), "is_taking() == false");
        return false;
    }
    try {
        // Every refusal comes before anything is let go: the service stays on its folder with
        // its log and database open, or later settings would be answered as stored while none
        // is, and a log opened again would start anew.
        fs::path folder;
        return usable_data_folder(path, folder) && take_data_folder(folder) &&
               move_to_data_folder(folder);
    } catch (const fs::filesystem_error& e) {
        log::log_line(severity::error, e.what());
    }
    return false;
}

bool manager::usable_data_folder(const std::string& path, fs::path& folder) {
    folder = path;
    std::error_code error;
    if (!folder.has_root_directory()) {
        return usable_data_folder_below(path, folder);
    }
    if (!fs::exists(folder, error)) {
        fs::create_directories(folder, error);
        if (error) {
            const std::string cause = error.message();
            folder_failure = "failed to create data folder " +
                             quote_text(to_string(fs::absolute(folder, error))) + ", " + cause;
            log::log_line(severity::error, folder_failure);
            return false;
        }
    }
    const fs::path canonical = fs::canonical(folder, error);
    if (!error) {
        folder = canonical;
    }
    return true;
}

bool manager::usable_data_folder_below(const std::string& path, fs::path& folder) {
    std::string extension;
    // The folders on the way are made one at a time from the held first folder, each entered
    // without following a link, and the last one in the folder held: none is made where a link
    // swapped in meanwhile leads.
    const auto place = hub->hold_path(path, false, extension, true);
    if (!place) {
        const auto search = hub->get_search_path();
        folder_failure = "failed to use data folder " + quote_text(path) +
                         ", a relative one must name a folder inside " +
                         (search.empty() ? std::string("the working folder")
                                         : quote_text(to_string(search.front())));
        log::log_line(severity::error, folder_failure);
        return false;
    }
    const open_descriptor made = enter_held_folder(place->held);
    if (!made.is_open()) {
        folder_failure = "failed to create data folder " + quote_text(to_string(place->path)) +
                         ", " + std::strerror(errno);
        log::log_line(severity::error, folder_failure);
        return false;
    }
    // Named by where the folder made lies, as the system tells it.
    std::error_code error;
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(made.get()), error);
    folder = error ? fs::weakly_canonical(place->path, error) : real;
    return true;
}

bool manager::move_to_data_folder(const fs::path& folder) {
    const lua_preference before = copy_preference();
    // The folder it is on already: the log and the database stay open as they are.
    const bool moves = before.data_path != to_string(folder);
    // Where the log file and the database lie below the current search path, so that they
    // move along with the data folder. A stored relative path is relative to the search path
    // already.
    auto relative = [this](const std::string& text) {
        fs::path below;
        if (text.empty() || fs::path(text).is_relative()) {
            return text;
        }
        return hub->file_relative(text, below) ? to_string(below) : std::string();
    };
    const std::string log_path = moves ? relative(before.log_path) : std::string();
    const std::string database_path = moves ? relative(before.database_path) : std::string();
    if (moves) {
        QTX::log::log::system_log().close();
        hub->close_database();
    }
    bool moved = false;
    try {
        moved = hub->set_take_path(folder);
        if (moved) {
            settle_in_data_folder(folder);
        }
    } catch (const fs::filesystem_error& e) {
        log::log_line(severity::error, e.what());
    }
    // A move whose log or database does not open again is no move to answer as done: settings
    // written after it would be stored nowhere.
    const bool reopened = reopen(log_path, database_path);
    return moved && reopened;
}

void manager::settle_in_data_folder(const fs::path& folder) {
    // Made and cleaned from the data folder's held descriptor: whatever its name or theirs leads
    // to meanwhile, nothing is made or removed anywhere else.
    make_folder(*hub, folder / kTakeFolder, "failed to create folder for take data, ");
    const open_descriptor preferences = make_folder(
        *hub, folder / kPreferenceFolder, "failed to create folder for preference data, ");
    // What a crash left behind: takes whose recording never stopped, and the temporary files of
    // saves that never reached their rename.
    hub->recover_takes();
    if (const auto root = hub->hold_folder(to_string(folder))) {
        remove_stale_temporaries(root->held.object);
    }
    if (preferences.is_open()) {
        remove_stale_temporaries(preferences);
    }
    log::log_line(severity::info, "set data path, ", quote_text(to_string(folder)));
    std::lock_guard lock(preference_mutex);
    preference.data_path = to_string(folder);
}

bool manager::reopen(const std::string& log_path, const std::string& database_path) {
    const bool log_open = log_path.empty() || command_log(log_path);
    const bool database_open = database_path.empty() || command_open_database(database_path);
    return log_open && database_open;
}

bool manager::take_data_folder(const fs::path& folder) {
    switch (folder_lock.take(folder)) {
    case data_folder_lock::outcome::unsupported:
        log::log_line(severity::warn, folder_lock.why());
        [[fallthrough]];
    case data_folder_lock::outcome::held:
        folder_failure.clear();
        hub->set_lock_file(folder_lock.folder() / data_folder_lock::file_name);
        return true;
    case data_folder_lock::outcome::in_use:
    case data_folder_lock::outcome::failed:
        break;
    }
    folder_failure = folder_lock.why();
    log::log_line(severity::error, folder_failure);
    return false;
}

bool manager::command_log(const std::string& path) {
    if (!command_is_filename(path)) {
        refuse(call_text("log", {path}), holds(call_text("is_filename", {path})));
        return false;
    }
    std::string extension;
    const auto target = hub->hold_path(path, true, extension);
    if (!target) {
        return false;
    }
    const std::string absolute = to_string(target->path);
    // A log opened empties its file: never the open database's or the data folder's lock file,
    // nor anything that holds more than a log.
    std::string why;
    if (!hub->open_system_log(*target, lower_case(extension) == "xml", why)) {
        log::log_line(severity::error, "failed to open system log file ", quote_text(absolute),
                      ": ", why);
        return false;
    }
    log::log_line(severity::info, "set system log file, ", quote_text(absolute));
    fs::path below;
    const std::string stored = hub->file_relative(absolute, below) ? to_string(below) : absolute;
    std::lock_guard lock(preference_mutex);
    preference.log_path = stored;
    return true;
}

namespace {

// Something other than a file where the database belongs (a folder, or a link that is not
// followed) is neither replaced by the template nor opened; the user must find it to move it
// aside.
void report_not_a_file(const fs::path& place, const std::vector<fs::path>& search) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(place, error))) {
        return;
    }
    if (const std::string cause = path_search(search).outside_cause(place); !cause.empty()) {
        log::log_line(severity::error, "failed to open user database ",
                      quote_text(to_string(place)), ": ", cause);
    } else if (!fs::is_regular_file(place, error)) {
        log::log_line(severity::error, "failed to open user database ",
                      quote_text(to_string(place)), ", it is not a file");
    }
}

} // namespace

bool manager::command_open_database(const std::string& path) {
    const auto search = hub->get_search_path();
    const fs::path name = search.empty() ? fs::path(path) : search.front() / path;
    const auto found = hub->hold_file(path);
    if (!found) {
        // With no template to fall back on, what stands at the name unused is the cause.
        report_not_a_file(name, search);
        refuse(call_text("open_database", {path}), holds(call_text("file_exists", {path})));
        return false;
    }
    auto file = hub->hold_file(name.string());
    if (!file) {
        // A database found elsewhere on the search path (an empty template in the working
        // folder) is copied into the data folder before it is opened: where the name is free,
        // or where a link the data folder's owner made for the database still to come leads.
        // Something standing there already is opened or refused as it is.
        std::string extension;
        const auto place = hub->hold_path(name.string(), true, extension);
        if (place && !place->held.facts && !copy_database_template(*found, *place)) {
            return false;
        }
        // The copy is judged as any other file found there.
        file = hub->hold_file(name.string());
        if (!file) {
            report_not_a_file(name, search);
            return false;
        }
    }
    // A database opened before is replaced (its default node saved) only by one that opens: a
    // refused file leaves it open, so later settings are still stored.
    if (!hub->replace_database(*file)) {
        // A file another program holds for now is fine as it is, and so is one refused for what
        // stands beside it; anything else refused stays refused until the user sets it aside.
        if (hub->database_file_refused()) {
            log::log_line(severity::error, "move ", quote_text(to_string(file->path)),
                          " aside to start with the template again (what it stored is not "
                          "carried over)");
        }
        return false;
    }
    const std::string absolute = to_string(file->path);
    log::log_line(severity::info, "opened database file, ", quote_text(absolute));
    fs::path below;
    const std::string stored = hub->file_relative(absolute, below) ? to_string(below) : absolute;
    const lua_preference chosen = [&] {
        std::lock_guard lock(preference_mutex);
        preference.database_path = stored;
        return preference;
    }();
    // What this manager chose before the database was open is stored in it now; otherwise what
    // the database holds as active is applied.
    if (chosen.location.active > 0) {
        bool changed = false;
        hub->set_location(chosen.location.latitude, chosen.location.longitude,
                          chosen.location.elevation, chosen.location.address, "", true, changed);
    } else {
        std::vector<shared_data::stored_location> active;
        if (hub->read_locations(active, true) && !active.empty()) {
            const auto& place = active.front();
            command_location(place.latitude, place.longitude, place.elevation, place.address,
                             place.name);
        }
    }
    if (chosen.ractor.active > 0) {
        hub->set_ractor(chosen.ractor.name,
                        {chosen.ractor.height, chosen.ractor.arm, chosen.ractor.leg});
    } else {
        std::vector<shared_data::stored_ractor> active;
        if (hub->read_ractors(active, true) && !active.empty()) {
            const auto& actor = active.front();
            command_ractor(actor.name, actor.height, actor.arm, actor.leg);
        }
    }
    migrate_export_settings();
    return true;
}

// Exports to a format that is no longer offered move to CSV.
void manager::migrate_export_settings() {
    std::string type;
    if (hub->read_system_value<std::string>("export_type", type) && lower_case(type) == "fbx") {
        hub->write_system_nvp("export_type", "csv");
    }
    std::string pattern;
    constexpr std::string_view old_extension = ".fbx";
    if (hub->read_system_value<std::string>("auto_export_path", pattern) &&
        pattern.size() >= old_extension.size() &&
        lower_case(pattern.substr(pattern.size() - old_extension.size())) == old_extension) {
        pattern.replace(pattern.size() - 3, 3, "csv");
        hub->write_system_value<std::string>("auto_export_path", pattern);
    }
}

bool manager::command_initialize_session() {
    int enabled = 0;
    if (!hub->read_system_value<int>("auto_export", enabled)) {
        enabled = 0;
    }
    std::string pattern;
    if (!hub->read_system_value<std::string>("auto_export_path", pattern)) {
        pattern = "{path}/take.csv";
    }
    std::string extension;
    const std::size_t dot = pattern.rfind('.');
    if (pattern.size() > 1 && dot != std::string::npos && dot + 1 < pattern.size()) {
        extension = pattern.substr(dot + 1);
    }
    std::unique_ptr<exporter::base> exporter;
    if (enabled >= 1 && !extension.empty()) {
        exporter = get_exporter_instance(extension);
    }
    hub->set_auto_export(std::move(exporter), pattern);
    return true;
}

bool manager::command_load_script(const std::string& path) {
    if (!command_file_exists(path)) {
        refuse(call_text("load_script", {path}), holds(call_text("file_exists", {path})));
        return false;
    }
    const std::string reply = run_script_file(path);
    if (reply.empty()) {
        return false;
    }
    const bool done = reply.front() == lua_state::status_done;
    if (reply.size() > 1) {
        log::log_line(done ? severity::info : severity::error, std::string_view(reply).substr(1));
    }
    return done;
}

bool manager::command_save_initialization(const std::string& path, const std::string& script) {
    const std::string call = call_text("save_initialization", {path, script});
    if (!command_is_filename(path)) {
        refuse(call, holds(call_text("is_filename", {path})));
        return false;
    }
    if (!command_file_exists(script)) {
        refuse(call, holds(call_text("file_exists", {script})));
        return false;
    }
    const std::string reply = run_script_file(script);
    if (reply.size() <= 1 || reply.front() != lua_state::status_done) {
        return false;
    }
    return write_document(path, reply.substr(1));
}

bool manager::command_set_search_path(const std::string& list) {
    bool complete = true;
    std::vector<fs::path> folders;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find(';', begin), list.size());
        const std::string entry = list.substr(begin, end - begin);
        begin = end + 1;
        if (entry.empty()) {
            continue;
        }
        try {
            const fs::path folder = fs::absolute(entry);
            std::error_code error;
            if (!fs::is_directory(folder, error)) {
                log::log_line(severity::warn, "path name ", quote_text(to_string(folder)),
                              " is not a readable directory, not adding to search path");
                complete = false;
                continue;
            }
            folders.push_back(folder);
        } catch (const fs::filesystem_error& e) {
            log::log_line(severity::error, e.what());
            complete = false;
        }
    }
    return hub->set_search_path(folders) && complete;
}

bool manager::command_is_id(const std::string& id) {
    return is_valid_id(id);
}

bool manager::command_is_filename(const std::string& path) {
    fs::path resolved;
    std::string extension;
    return hub->path_valid(path, resolved, true, extension, false);
}

bool manager::command_file_exists(const std::string& path) {
    // Judged as the commands that then read the file find it.
    return hub->hold_file(path).has_value();
}

// A file that a request from outside may have written: with every link of its folders followed
// it lies inside the data folder, and it is no link itself, so no link placed there can carry
// the write to another file.
bool manager::command_is_data_file(const std::string& path) {
    const fs::path folder(copy_preference().data_path);
    if (folder.empty() || path.empty()) {
        return false;
    }
    const fs::path target = fs::path(path).has_root_directory() ? fs::path(path) : folder / path;
    std::error_code error;
    if (fs::symlink_status(target, error).type() == fs::file_type::symlink) {
        return false;
    }
    return path_search({folder}).is_valid(target, path_search::kUnderRoot |
                                                      path_search::kFileAllowed |
                                                      path_search::kParentMustExist);
}

std::string manager::command_file_canonical(const std::string& path) {
    fs::path resolved;
    fs::path below;
    if (!hub->file_exists(path, resolved) || !hub->file_relative(resolved.string(), below)) {
        return {};
    }
    return to_string(below);
}

bool manager::command_sleep(int seconds) {
    if (seconds > 0) {
        wait_for_quit(seconds);
    }
    return true;
}

void manager::command_print(const std::string& text) {
    lua->print(text);
}

bool manager::command_set_timecode(const std::string& text) {
    return hub->set_timecode(text, 0);
}

bool manager::command_trigger_state_change(int code, const std::string& text) {
    // A code outside the known ones reaches no listener: code 0 (unknown) would read to a
    // stream service as its cue to drop its state listener.
    if (code < kFirstStateCode) {
        refuse(call_text("trigger_state_change", {code, text}), "code >= 1");
        return false;
    }
    if (code > kLastStateCode) {
        refuse(call_text("trigger_state_change", {code, text}), "code < 17");
        return false;
    }
    return hub->set_state_change(state_change(static_cast<state_change::Code>(code), text));
}

bool manager::command_set_date_time(const std::string& text) {
    return is_near_now(text, utc_now());
}

bool manager::command_republish_services() {
    return false;
}

} // namespace QTX::veltra
