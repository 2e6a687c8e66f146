/*
 * Keeps the location and the actor in the shared hub and in the manager's preference, and moves
 * their lists to and from files. The two set commands check their values, store them in the hub,
 * read back what the hub then holds and copy that into preference under preference_mutex. Saving
 * streams a list into text and writes it out. Loading is refused while connected; it reads the
 * text along the search path, lets from_string pick the first good item and gives that to the hub.
 */
#include "configuration/configuration.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "manager/manager.hpp"
#include "manager/manager_fromstring.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

// Where the suit is worn and on whom: the location and actor commands and their files.
namespace QTX::veltra {

namespace fs = std::filesystem;
using command::call_text;
using command::expect;
using command::quote_text;
using command::refuse;
using severity = QTX::log::log_entry::severity;

namespace {

// Exclusive at both ends: a latitude of 90 is refused and 89.9 passes. The longitude bound works
// the same way.
constexpr double kLatitudeBound = 90;
constexpr double kLongitudeBound = 180;
// Inclusive, unlike the angles: -1000 and 600000 are both accepted.
constexpr double kElevationMin = -1000;
constexpr double kElevationMax = 600000;

// A number as the log lines show it: the stream's default form.
std::string number_text(double value) {
    // The default is six significant digits, so 47.606209 is logged as 47.6062. The stored value
    // is not affected.
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

// Filled by position, so the order must follow that of lua_location. Swapping two of the doubles
// would still compile.
lua_location location_from(const shared_data::stored_location& row) {
    return {row.key, row.name, row.address, row.latitude, row.longitude, row.elevation, row.active};
}

lua_ractor ractor_from(const shared_data::stored_ractor& row) {
    return {row.key, row.name, row.height, row.arm, row.leg, row.active};
}

template <typename List> std::string document_of(const List& list) {
    std::ostringstream stream;
    stream << list;
    return stream.str();
}

} // namespace

// The range checks come before any change, so a refused call touches neither the hub nor
// preference, and a failure in the hub leaves preference alone too. The name goes to the hub only;
// preference.location.name is not written here.
bool manager::command_location(const double& latitude, const double& longitude,
                               const double& elevation, const std::string& address,
                               const std::string& name) {
    const std::string call = call_text("location", {latitude, longitude, elevation});
    // Written so that a value that is not a number fails its condition.
    if (!(latitude > -kLatitudeBound && latitude < kLatitudeBound)) {
        refuse(call, "-90 < latitude < 90");
        return false;
    }
    if (!(longitude > -kLongitudeBound && longitude < kLongitudeBound)) {
        refuse(call, "-180 < longitude < 180");
        return false;
    }
    if (!(elevation >= kElevationMin && elevation <= kElevationMax)) {
        refuse(call, "-1000 <= elevation <= 600000");
        return false;
    }
    bool changed = false;
    if (!hub->set_location(latitude, longitude, elevation, address, name, true, changed)) {
        return false;
    }
    // Read back instead of taken from the arguments, so that preference gets the numbers the hub
    // holds. If it does not give three of them, preference stays as it was and the command still
    // succeeds.
    const std::vector<double> where = hub->get_location();
    if (where.size() == 3) {
        {
            // The inner block releases the mutex before the log line is written.
            std::lock_guard lock(preference_mutex);
            preference.location.latitude = where[0];
            preference.location.longitude = where[1];
            preference.location.elevation = where[2];
            preference.location.address = address;
            preference.location.active = 1;
        }
        // Decides only about the log line; preference has been updated either way.
        if (changed) {
            log::log_line(
                severity::info, "set geographic location, latitude=", number_text(where[0]),
                ", longitude=", number_text(where[1]), ", elevation=", number_text(where[2]));
        }
    }
    return true;
}

// The result is never null and never empty: without stored rows, the location in preference is the
// single item. command_save_location relies on this when it dereferences the list unchecked.
std::unique_ptr<lua_usertype_list<lua_location>> manager::command_location_list() {
    std::vector<shared_data::stored_location> rows;
    hub->read_locations(rows, false);
    auto list = std::make_unique<lua_usertype_list<lua_location>>();
    if (rows.empty()) {
        list->items.push_back(copy_preference().location);
        return list;
    }
    list->items.reserve(rows.size());
    std::transform(rows.begin(), rows.end(), std::back_inserter(list->items), &location_from);
    // Descending by name, so "office" comes before "home". Rows with equal names may come in
    // either order, as std::sort is not stable.
    std::sort(list->items.begin(), list->items.end(),
              [](const lua_location& a, const lua_location& b) { return a.name > b.name; });
    return list;
}

std::unique_ptr<lua_usertype_list<lua_ractor>> manager::command_ractor_list() {
    std::vector<shared_data::stored_ractor> rows;
    hub->read_ractors(rows, false);
    if (rows.empty()) {
        // There is no fallback to preference as in command_location_list: no stored actors means
        // null, which callers must test for.
        return nullptr;
    }
    auto list = std::make_unique<lua_usertype_list<lua_ractor>>();
    list->items.reserve(rows.size());
    std::transform(rows.begin(), rows.end(), std::back_inserter(list->items), &ractor_from);
    return list;
}

// `document` is called only after the path has passed, so no list is built for a refused name. An
// empty text stands for nothing to save: the result is false and no file is written.
bool manager::save_list_document(const char* name, const std::string& path,
                                 const std::function<std::string()>& document) {
    if (!expect(call_text(name, {path}), command_is_filename(path), "is_filename", path)) {
        return false;
    }
    const std::string text = document();
    return !text.empty() && write_document(path, text);
}

bool manager::command_save_location(const std::string& path) {
    return save_list_document("save_location", path,
                              [this] { return document_of(*command_location_list()); });
}

bool manager::command_save_ractor(const std::string& path) {
    return save_list_document("save_ractor", path, [this] {
        // A null list becomes empty text, which makes save_list_document give false.
        const auto list = command_ractor_list();
        return list ? document_of(*list) : std::string();
    });
}

bool manager::read_list_document(const char* name, const std::string& path, std::string& text) {
    const std::string call = call_text(name, {path});
    // The file is checked first, so a missing one is reported as such even while connected.
    // Reading starts only when both checks have passed.
    if (!expect(call, command_file_exists(path), "file_exists", path) ||
        refuse_while_connected(call)) {
        return false;
    }
    return read_along_search_path(path, text, true);
}

bool manager::command_load_location(const std::string& path) {
    std::string text;
    if (!read_list_document("load_location", path, text)) {
        return false;
    }
    lua_location place;
    if (!from_string(text, place)) {
        log::log_line(severity::error, "failed to load location file, ", quote_text(path));
        return false;
    }
    bool changed = false;
    if (!hub->set_location(place.latitude, place.longitude, place.elevation, place.address,
                           place.name, false, changed)) {
        log::log_line(severity::error, "failed set shared location state");
        return false;
    }
    log::log_line(severity::info, "loaded location file, ", quote_text(path));
    // Still needed after the hub call above, which leaves preference alone: this one applies the
    // range checks and copies the location into preference.
    if (!command_location(place.latitude, place.longitude, place.elevation, place.address,
                          place.name)) {
        log::log_line(severity::error, "failed set location");
        return false;
    }
    return true;
}

bool manager::command_load_ractor(const std::string& path) {
    std::string text;
    if (!read_list_document("load_ractor", path, text)) {
        return false;
    }
    lua_ractor actor;
    if (!from_string(text, actor)) {
        log::log_line(severity::error, "failed to load ractor file, ", quote_text(path));
        return false;
    }
    // The order is height, arm, leg, the same in which command_ractor reads them back from the
    // hub.
    if (!hub->set_ractor(actor.name, {actor.height, actor.arm, actor.leg})) {
        log::log_line(severity::error, "failed set shared ractor state");
        return false;
    }
    log::log_line(severity::info, "loaded ractor file, ", quote_text(path));
    return true;
}

bool manager::command_ractor(const std::string& name, const double& height, const double& arm,
                             const double& leg) {
    // Used for preference and the log line; the hub is given the name as it came.
    const std::string id = make_valid_id(name);
    // Stays empty for -1, -1, -1. With 180, -1, -1 all three are handed on, the negative ones
    // included, and 180 with an arm that is not a number is refused.
    std::vector<double> dimensions;
    // All three negative (or not numbers): the stored actor of that name decides.
    if (height >= 0 || arm >= 0 || leg >= 0) {
        // Handed on, a value that is not finite would be stored and saved where no file can
        // load it again.
        if (!(std::isfinite(height) && std::isfinite(arm) && std::isfinite(leg))) {
            refuse(call_text("ractor", {name, height, arm, leg}), "-inf < height, arm, leg < inf");
            return false;
        }
        dimensions = {height, arm, leg};
    }
    if (!hub->set_ractor(name, dimensions)) {
        return false;
    }
    // With empty dimensions the arguments say nothing about the actor's size, so the numbers for
    // preference and the log have to come from the hub.
    const std::vector<double> actor = hub->get_ractor();
    if (actor.size() == 3) {
        {
            std::lock_guard lock(preference_mutex);
            preference.ractor.name = id;
            preference.ractor.height = actor[0];
            preference.ractor.arm = actor[1];
            preference.ractor.leg = actor[2];
            preference.ractor.active = 1;
        }
        log::log_line(severity::info, "set ractor definition, name=", quote_text(id),
                      ", height=", number_text(actor[0]), "cm, arm=", number_text(actor[1]),
                      "cm, leg=", number_text(actor[2]), "cm");
    }
    return true;
}

bool manager::command_reset_ractor() {
    // The stored actors are erased before the reset. When reset_ractor gives false, the command
    // ends there as a success and the configuration is not updated.
    hub->erase_ractors();
    if (!hub->reset_ractor()) {
        return true;
    }
    // A failed update makes the command fail only if the configuration list has entries; with an
    // empty list the result is true all the same.
    return hub->update_configuration() || config->get_list().empty();
}

} // namespace QTX::veltra
