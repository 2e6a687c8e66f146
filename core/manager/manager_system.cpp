#include "configuration/path_search.hpp"
#include "foundation/path_time_text.hpp"
#include "manager/manager.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sys/sysinfo.h>
#include <system_error>

// The unit's settings and what it can tell about itself: name/value settings, settings tables,
// the system configurations on offer, the preference snapshot and a small status record.
namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSerialNumber = "_serial_number";
constexpr const char* kUuid = "_uuid";
constexpr const char* kSystemConfTable = "system_conf";
constexpr unsigned kMebibyteShift = 20;

// A figure for a record of ints: the largest int where it would not fit.
int clamp_to_int(std::uintmax_t value) {
    return static_cast<int>(std::min<std::uintmax_t>(value, INT_MAX));
}

// The configurations that folders and files along the search path stand for, when the database
// names none.
struct offered_configuration {
    const char* name;
    const char* value;
    // A folder is offered, not a file.
    bool folder;
    // One or two places; either will do.
    const char* places[2];
};

} // namespace

std::string manager::command_get_default(const std::string& name) {
    std::string value;
    if (!hub->read_system_nvp(name, value)) {
        return {};
    }
    return value;
}

bool manager::command_set_default(const std::string& name, const std::string& value) {
    // Run-time values belong to the system; a script reads them and never sets them.
    if (name.starts_with('_')) {
        return false;
    }
    return hub->write_system_nvp(name, value);
}

std::unique_ptr<lua_system_info> manager::command_get_system_info() {
    auto info = std::make_unique<lua_system_info>();
    struct sysinfo system {};
    if (::sysinfo(&system) == 0) {
        info->uptime = clamp_to_int(static_cast<std::uintmax_t>(std::max(system.uptime, 0L)));
    }
    hub->read_system_value<std::string>(kSerialNumber, info->serial_number);
    hub->read_system_value<std::string>(kUuid, info->uuid);
    const std::string folder = copy_preference().data_path;
    std::error_code error;
    if (!folder.empty()) {
        const fs::space_info space = fs::space(folder, error);
        if (!error) {
            info->disk_capacity = clamp_to_int(space.capacity >> kMebibyteShift);
            info->disk_free = clamp_to_int(space.available >> kMebibyteShift);
        }
    }
    return info;
}

std::unique_ptr<lua_preference> manager::command_get_preference() {
    auto snapshot = std::make_unique<lua_preference>(copy_preference());
    if (const std::vector<double> where = hub->get_location(); where.size() == 3) {
        snapshot->location.latitude = where[0];
        snapshot->location.longitude = where[1];
        snapshot->location.elevation = where[2];
    }
    if (fs::path relative;
        !snapshot->log_path.empty() && hub->file_relative(snapshot->log_path, relative)) {
        snapshot->log_path = to_string(relative);
    }
    return snapshot;
}

std::unique_ptr<lua_usertype_list<lua_system_db>>
manager::command_get_system_db_list(const std::string& table) {
    std::vector<shared_data::stored_setting> rows;
    hub->read_setting_table(table, rows);
    if (rows.empty()) {
        return nullptr;
    }
    auto list = std::make_unique<lua_usertype_list<lua_system_db>>();
    list->items.reserve(rows.size());
    for (auto& row : rows) {
        list->items.push_back(
            {std::move(row.name), std::move(row.value), std::move(row.description)});
    }
    return list;
}

std::unique_ptr<lua_usertype_list<lua_system_db>> manager::command_get_system_conf_list() {
    if (auto stored = command_get_system_db_list(kSystemConfTable)) {
        return stored;
    }
    static const offered_configuration offered[] = {
        {"", "Default", false, {"default/definition.json", "default/definition.xml"}},
        {"hybrid", "Kavrel Hybrid", true, {"conf/hybrid", nullptr}},
        {"v3", "Kavrel v3", true, {"conf/v3", nullptr}},
        {"v2", "Kavrel v2", true, {"conf/v2", nullptr}},
    };
    system_conf_cache.clear();
    for (const auto& entry : offered) {
        if (std::any_of(std::begin(entry.places), std::end(entry.places), [&](const char* place) {
                return place != nullptr &&
                       (entry.folder ? hub->hold_folder(place) : hub->hold_file(place));
            })) {
            system_conf_cache.push_back({entry.name, entry.value, {}});
        }
    }
    if (system_conf_cache.empty()) {
        return nullptr;
    }
    auto list = std::make_unique<lua_usertype_list<lua_system_db>>();
    list->items = std::move(system_conf_cache);
    system_conf_cache.clear();
    return list;
}

} // namespace QTX::veltra
