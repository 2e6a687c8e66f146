// Loading a recorded take: as the session's take, or into the caller's objects alone. A take
// named by a user is reached from a search folder's held descriptor, and its files are read
// through the take folder so reached, never by their paths again.
#include "configuration/configuration_io.hpp"
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "foundation/regular_file.hpp"
#include "foundation/whole_file.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_held_files.hpp"
#include "takes/info/take_recovery.hpp"

#include <sys/stat.h>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

// ", it is a FIFO, not a regular file" for a take's file that is no regular file; empty else.
std::string irregular_cause(const std::optional<struct stat>& facts) {
    // Missing facts give an empty text, so callers can append the result to a log line without a
    // check.
    const std::string kind = facts ? irregular_kind(facts->st_mode) : std::string();
    return kind.empty() ? kind : ", it is " + kind + ", not a regular file";
}

std::string irregular_cause(const std::optional<held_lookup>& found) {
    return found ? irregular_cause(found->held.facts) : std::string();
}

// Compares device and inode, so one folder reached by two different paths still counts as the
// same. If either fstat fails the answer is false.
bool same_folder(const open_descriptor& a, const open_descriptor& b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a.get(), &first) == 0 && ::fstat(b.get(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The name of a file found for a user's name, as lines show it: the name given when absolute.
fs::path shown_name(const fs::path& given, const held_lookup& found) {
    // A relative name may have been found in one of several search folders, so the path found is
    // shown instead.
    return given.is_absolute() ? given : found.path;
}

// Reads the take's configuration snapshot through its held folder; false (logged with `line`)
// when it cannot be read.
bool read_snapshot(const take::info& info, std::string& text, const char* line) {
    // This joined path is for the log line only; the read goes through the descriptor that
    // reach_file returns.
    const fs::path snapshot = info.working / info.configuration_path;
    std::string why;
    const auto file = take::reach_file(info, info.configuration_path, why);
    if (file && file_to_string(*file, text, why)) {
        return true;
    }
    log::log_line(log::log_entry::error, line, basic_quote(snapshot),
                  irregular_cause(file ? file->facts : std::nullopt));
    return false;
}

} // namespace

void shared_data::recover_take(const fs::path& info_file) const {
    const fs::path named = info_file.parent_path();
    auto found = hold_folder(to_string(named));
    // A folder that cannot be held ends the recovery without a log line; load_take goes on and
    // reports the file itself if it cannot be loaded.
    if (!found || !found->held.object.is_open()) {
        return;
    }
    take::info place;
    place.working = shown_name(named, *found);
    place.info_path = info_file.filename();
    // The descriptor moves into shared ownership, so the folder stays open for as long as a copy
    // of this info refers to it.
    place.folder = std::make_shared<const open_descriptor>(std::move(found->held.object));
    recover_held(place);
}

void shared_data::recover_held(const take::info& place) const {
    if (!place.folder) {
        return;
    }
    {
        // A take this session is still recording is left alone, since its stream is still growing
        // and its record is not final. The folders are compared by identity, because the two paths
        // may be spelled differently. The lock is dropped before the recovery, so its file work
        // does not hold up write_take.
        std::lock_guard lock(take_mutex);
        if (take_slot && take_slot->is_writable() && take_slot->info().folder &&
            same_folder(*take_slot->info().folder, *place.folder)) {
            return;
        }
    }
    // Without the guard from lock_take_pass the recovery is skipped, and callers are not told.
    const auto guard = lock_take_pass(place);
    if (guard) {
        take::recover_take(*place.folder, place.working, place.info_path);
    }
}

// Turns a lookup into the minimal info that recover_held and load_take_held need: the folder's
// shown path, the file's name and the held folder.
take::info shared_data::take_place(const held_lookup& found, const fs::path& given) {
    take::info place;
    const fs::path shown = shown_name(given, found);
    place.working = shown.parent_path();
    place.info_path = found.held.leaf.empty() ? shown.filename() : fs::path(found.held.leaf);
    // The lookup is const and keeps its own descriptor, so the place gets a duplicate. If that
    // fails, place.folder stays null: recover_held then does nothing and load_take_held reports a
    // failed load.
    open_descriptor folder = found.held.folder.duplicate();
    if (folder.is_open()) {
        place.folder = std::make_shared<const open_descriptor>(std::move(folder));
    }
    return place;
}

std::size_t shared_data::recover_takes() const {
    fs::path root;
    {
        std::lock_guard lock(path_mutex);
        root = take_path;
    }
    const auto found_search = current_search();
    // Zero is also the answer when no pass was made: no data folder, no search, or a take being
    // recorded.
    if (root.empty() || is_active_take() || !found_search || found_search->roots().empty()) {
        return 0;
    }
    // The data folder is the search's first folder: its takes are reached from its held
    // descriptor.
    const auto takes = found_search->hold_below(
        0, take::Default::TypeName, path_search::kUnderRoot | path_search::kFolderAllowed);
    if (!takes || !takes->held.object.is_open()) {
        return 0;
    }
    return take::recover_takes(takes->held.object, root / take::Default::TypeName);
}

bool shared_data::load_take(const fs::path& file) {
    // The session is emptied before anything is read, so a load that fails does not bring the
    // earlier take or configuration back.
    clear();
    if (config) {
        config->clear();
    }
    // Must come before hold_file: recovery can rebuild the information file, and the lookup has to
    // find the rebuilt one.
    recover_take(file);
    auto loaded = std::make_unique<take::manager>();
    // The reference stays good when the manager is moved into the slot later, since only the
    // pointer moves.
    take::info& info = loaded->info();
    const auto found = hold_file(to_string(file));
    bool ok = false;
    if (!found || !info.load(found->held, shown_name(file, *found))) {
        if (found) {
            log::log_line(log::log_entry::warn, "failed to load take file, ",
                          basic_quote(shown_name(file, *found)), irregular_cause(found));
        }
    } else {
        log::log_line(log::log_entry::info, "loaded take file, ",
                      basic_quote(shown_name(file, *found)));
        std::string text;
        if (read_snapshot(info, text, "failed to read take configuration file, ")) {
            if (!load_configuration_string(text, false)) {
                log::log_line(log::log_entry::error, "failed to parse take configuration file, ",
                              basic_quote(info.working / info.configuration_path));
            } else {
                // A configuration that parses is not enough; it must also match the channels
                // recorded in the take, or the load fails.
                ok = configuration_matches_take(get_configuration_list(), info);
            }
        }
    }
    // Declared outside the lock so that the replaced manager is destroyed after take_mutex is
    // released. A failed load puts null in the slot.
    std::unique_ptr<take::manager> previous;
    {
        std::lock_guard lock(take_mutex);
        previous = std::exchange(take_slot, ok ? std::move(loaded) : nullptr);
    }
    return ok;
}

// Fills the caller's objects and leaves the session's take and configuration as they are.
bool shared_data::load_take_standalone(
    const fs::path& file, take::info& info, configuration& nodes, track::hierarchy& skeleton,
    std::map<std::string, unsigned long, id_less_fn>& keys) const {
    const auto found = hold_file(to_string(file));
    if (!found) {
        // Reset here so that the caller is not left with the details of an earlier take.
        info = take::info();
        log::log_line(log::log_entry::error, "failed to load take definition from file ",
                      basic_quote(file));
        return false;
    }
    return load_take_held(take_place(*found, file), info, nodes, skeleton, keys);
}

// Recovers, loads the information file, parses the configuration, puts in the recorded keys and
// builds the skeleton, in that order. A failure part way leaves the caller's objects partly
// filled, so they are usable only when this returns true.
bool shared_data::load_take_held(const take::info& place, take::info& info, configuration& nodes,
                                 track::hierarchy& skeleton,
                                 std::map<std::string, unsigned long, id_less_fn>& keys) const {
    const fs::path file = place.working / place.info_path;
    recover_held(place);
    info = take::info();
    std::string why;
    const auto held = place.folder ? take::reach_file(place, place.info_path, why) : std::nullopt;
    if (!held || !info.load(*held, file)) {
        log::log_line(log::log_entry::error, "failed to load take definition from file ",
                      basic_quote(file), irregular_cause(held ? held->facts : std::nullopt));
        return false;
    }
    // The snapshot file is read only when loading the information file left no configuration text;
    // text that is still empty is refused just below.
    if (info.configuration.empty()) {
        read_snapshot(info, info.configuration, "failed to load take configuration from file ");
    }
    if (info.configuration.empty() || !nodes.read_string(info.configuration)) {
        log::log_line(log::log_entry::error, "failed to parse take configuration from file ",
                      basic_quote(info.configuration_path));
        return false;
    }
    // The stream's frames carry the keys given at recording time, so each node takes its channel's
    // key. With a channel key of 3, a node that parsed with key 7 ends with 3, and keys maps its
    // id to 3. A channel whose id is not in the configuration is skipped and gets no entry.
    for (const auto& channel : info.items) {
        configuration_node_value value;
        if (!nodes.get_node(channel.id, value)) {
            continue;
        }
        configuration_node node = value.get();
        node.key = channel.key;
        value.set(std::move(node));
        // The map is not cleared first, and emplace keeps an entry that already exists, so the
        // caller should pass an empty one.
        keys.emplace(channel.id, channel.key);
    }
    if (!hierarchy_initialize(nodes.get_dag(), skeleton)) {
        log::log_line(log::log_entry::error, "failed to initialize node hierarchy for take ",
                      basic_quote(file));
        return false;
    }
    // The last step decides the result, so false can also come from here, without a log line from
    // this method.
    return skeleton.apply();
}

} // namespace QTX::veltra
