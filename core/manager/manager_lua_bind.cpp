/*
 * Exposes the manager's commands to Lua scripts as methods of one usertype, so that a script call
 * lands in the matching C++ function. A single chained registration pairs each script name with a
 * function, and two commands pass through small free functions that unwrap their numbers first.
 * The chain runs inside a protected call, so a Lua error raised on the way comes back as a message
 * and leaves as a C++ exception. The quoted names are what scripts depend on: renaming a C++
 * function does not affect them, changing a string does.
 */
#include "manager/manager_lua_bind.hpp"

#include "lua/bind/bind.hpp"
#include "lua/lua_state.hpp"
#include "manager/manager.hpp"

namespace QTX::veltra {

namespace {

using lua_bind::checked_number;

// These commands refuse a value that is not a number by their own range checks, so they take
// their numbers unconverted.
bool location(manager& self, checked_number latitude, checked_number longitude,
              checked_number elevation, const std::string& address, const std::string& name) {
    // All three numbers have the same type, so a swapped pair would still compile; the order must
    // stay latitude, longitude, elevation.
    return self.command_location(latitude.value, longitude.value, elevation.value, address, name);
}

// Bound in place of the member command_ractor: as a free function it receives the object before
// the colon as its first parameter. The member keeps its plain signature, which
// command_open_database uses directly with the values it read from the database.
bool ractor(manager& self, const std::string& name, checked_number height, checked_number arm,
            checked_number leg) {
    // The command's own answer goes back to the script unchanged, so a refusal there reads as
    // false.
    return self.command_ractor(name, height.value, arm.value, leg.value);
}

// Has the shape of a Lua C function because call_protected runs it by pointer: it can capture
// nothing and works only through L. A Lua error raised in the chain, such as running out of
// memory, does not return here but goes straight to the protected call, so the registrations after
// it are not made.
int register_manager(lua_State* L) {
    // A new command becomes callable from scripts only once it has an entry in this chain. The
    // script name need not follow the C++ one: command_wifi_list is reached as get_wifi_list. The
    // entries &location and &ractor name the wrappers above, not the members; binding the members
    // instead would bypass the unconverted numbers their range checks rely on.
    lua_bind::usertype<manager>(L, "manager")
        .readonly<&manager::version>("version")
        .method<&manager::command_calibrate_from_take>("calibrate_from_take")
        .method<&manager::command_close>("close")
        .method<&manager::command_configuration>("configuration")
        .method<&manager::command_configuration_matches_take>("configuration_matches_take")
        .method<&manager::command_connect>("connect")
        .method<&manager::command_connected>("connected")
        .method<&manager::command_enumerate>("enumerate")
        .method<&manager::command_erase>("erase")
        .method<&manager::command_export>("export")
        .method<&manager::command_file_exists>("file_exists")
        .method<&manager::command_file_canonical>("file_canonical")
        .method<&manager::command_geocode_address>("geocode_address")
        .method<&manager::command_get_default>("get_default")
        .method<&manager::command_get_export_type>("get_export_type_list")
        .method<&manager::command_location_list>("get_location_list")
        .method<&manager::command_get_node_ancestor>("get_node_ancestor")
        .method<&manager::command_get_node_default>("get_node_default")
        .method<&manager::command_get_node_visit_order>("get_node_visit_order")
        .method<&manager::command_get_preference>("get_preference")
        .method<&manager::command_ractor_list>("get_ractor_list")
        .method<&manager::command_get_settings>("get_settings")
        .method<&manager::command_get_system_conf_list>("get_system_conf_list")
        .method<&manager::command_get_system_db_list>("get_system_db_list")
        .method<&manager::command_get_system_info>("get_system_info")
        .method<&manager::command_get_take>("get_take")
        .method<&manager::command_wifi_list>("get_wifi_list")
        .method<&manager::command_zeroconf_list>("get_zeroconf_list")
        .method<&manager::command_have_take>("have_take")
        .method<&manager::command_initialize_session>("initialize_session")
        .method<&manager::command_insert>("insert")
        .method<&manager::command_insert_node>("insert_node")
        .method<&manager::command_is_configured>("is_configured")
        .method<&manager::command_is_connected>("is_connected")
        .method<&manager::command_is_data_file>("is_data_file")
        .method<&manager::command_is_filename>("is_filename")
        .method<&manager::command_is_id>("is_id")
        .method<&manager::command_is_reading>("is_reading")
        .method<&manager::command_is_taking>("is_taking")
        .method<&manager::command_is_tracking>("is_tracking")
        .method<&manager::command_load_configuration>("load_configuration")
        .method<&manager::command_load_location>("load_location")
        .method<&manager::command_load_plugin>("load_plugin")
        .method<&manager::command_load_ractor>("load_ractor")
        .method<&manager::command_load_script>("load_script")
        .method<&manager::command_load_take>("load_take")
        .method<&location>("location")
        .method<&manager::command_log>("log")
        .method<&manager::command_merge_configuration>("merge_configuration")
        .method<&manager::command_open>("open")
        .method<&manager::command_open_database>("open_database")
        .method<&manager::command_parent>("parent")
        .method<&manager::command_print>("print")
        .method<&manager::command_quit>("quit")
        .method<&ractor>("ractor")
        .method<&manager::command_reading>("reading")
        .method<&manager::command_republish_services>("republish_services")
        .method<&manager::command_reset_ractor>("reset_ractor")
        .method<&manager::command_reset_wifi>("reset_wifi")
        .method<&manager::command_restart>("restart")
        .method<&manager::command_save_configuration>("save_configuration")
        .method<&manager::command_save_initialization>("save_initialization")
        .method<&manager::command_save_location>("save_location")
        .method<&manager::command_save_ractor>("save_ractor")
        .method<&manager::command_service>("service")
        .method<&manager::command_set_data_path>("set_data_path")
        .method<&manager::command_set_date_time>("set_date_time")
        .method<&manager::command_set_default>("set_default")
        .method<&manager::command_set_local_mode>("set_local_mode")
        .method<&manager::command_set_node_rotate>("set_node_rotate")
        .method<&manager::command_set_node_pose>("set_node_pose")
        .method<&manager::command_set_node_translate>("set_node_translate")
        .method<&manager::command_set_node_marker>("set_node_marker")
        .method<&manager::command_set_pose>("set_pose")
        .method<&manager::command_set_pose_marker>("set_pose_marker")
        .method<&manager::command_set_search_path>("set_search_path")
        .method<&manager::command_set_timecode>("set_timecode")
        .method<&manager::command_set_wifi>("set_wifi")
        .method<&manager::command_shutdown>("shutdown")
        .method<&manager::command_sleep>("sleep")
        .method<&manager::command_start>("start")
        .method<&manager::command_start_take>("start_take")
        .method<&manager::command_stop>("stop")
        .method<&manager::command_stop_take>("stop_take")
        .method<&manager::command_track_take>("track_take")
        .method<&manager::command_trigger_state_change>("trigger_state_change")
        .method<&manager::command_unique_id>("unique_id")
        .method<&manager::command_unload_plugin>("unload_plugin")
        .method<&manager::command_write_configuration>("write_configuration");
    // Tells Lua how many results are left for the caller: none, since the registration itself is
    // the effect.
    return 0;
}

} // namespace

// Registers the type only and hands no manager object to the state. Each Lua state needs its own
// call before a script in it uses these methods.
void bind_manager_usertype(lua_State* L) {
    // Declared outside the protected function, so an error that leaves register_manager early
    // cannot skip this string's destructor.
    std::string message;
    // The null argument fits a function that reads nothing but L.
    if (!lua_bind::call_protected(L, &register_manager, nullptr, message)) {
        // Thrown only after the protected call has returned, so the exception does not have to
        // cross Lua's own frames.
        throw lua_exception(message);
    }
}

} // namespace QTX::veltra
