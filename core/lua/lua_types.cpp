/*
 * Describes the value classes to the Lua interpreter, so that scripts can read their fields and,
 * on the configuration node, change some of them. The state's constructor reaches bind through
 * open_interface, inside a protected call, after the standard libraries are open. From there bind
 * registers the copy function, then one usertype for each value class, then the list usertypes
 * made from a shared template. Each registration ties a C++ member, given as a template argument,
 * to the name scripts use. Apart from the list names, which are kept in statics, nothing is stored
 * here: the results go into the given state.
 */
#include "lua/lua_types.hpp"

#include "lua/bind/bind.hpp"
#include "lua/values/lua_configuration_node.hpp"
#include "lua/values/lua_export_type.hpp"
#include "lua/values/lua_location.hpp"
#include "lua/values/lua_network.hpp"
#include "lua/values/lua_system.hpp"
#include "lua/values/lua_usertype_list.hpp"
#include "lua/values/lua_version.hpp"
#include "takes/info/lua_take.hpp"

#include <string>

namespace QTX::veltra {

namespace {

namespace lb = lua_bind;

// The list usertype's name, kept for the life of the program as the binding requires.
template <typename T> const char* list_name() {
    // Each T has its own static, built on the first call and reused by later ones, also for
    // another Lua state. Returning c_str() of a temporary would leave the binding with a dangling
    // pointer; this string is const, so its pointer stays good. If building it throws, the static
    // stays unset and the next call tries again.
    static const std::string name = lua_usertype_list<T>::lua_type();
    return name.c_str();
}

} // namespace

// The one class here with setters. A property given two accessors can be assigned: node.gain = 2
// in a script goes through set_gain, and reading node.gain goes through get_gain. A property given
// a getter alone has no way to write.
template <> void lua_types::bind_usertype<lua_configuration_node>(lua_State* L) {
    using N = lua_configuration_node;
    // Of the parent pair only parent takes an assignment; parent_id has just a getter. The quoted
    // names are what scripts depend on: renaming a C++ accessor needs a change only in the
    // template argument, while changing the string breaks scripts that use it.
    lb::usertype<N>(L, N::LuaType)
        .property<&N::get_key>("key")
        .property<&N::get_id>("id")
        .property<&N::get_name, &N::set_name>("name")
        .property<&N::get_source, &N::set_source>("source")
        .property<&N::get_gselect, &N::set_gselect>("gselect")
        .property<&N::get_time_step, &N::set_time_step>("time_step")
        .property<&N::get_gain, &N::set_gain>("gain")
        .property<&N::get_gain_sensor, &N::set_gain_sensor>("gain_sensor")
        .property<&N::get_pipeline_select, &N::set_pipeline_select>("pipeline_select")
        .property<&N::get_track_gyroscope_bias, &N::set_track_gyroscope_bias>(
            "track_gyroscope_bias")
        .property<&N::get_node_version>("node_version")
        .property<&N::get_calibrate>("calibrate")
        .property<&N::get_geomagnetic>("geomagnetic")
        .property<&N::get_active>("active")
        .property<&N::get_bus>("bus")
        .property<&N::get_parent, &N::set_parent>("parent")
        .property<&N::get_parent_id>("parent_id")
        .property<&N::get_mass>("mass")
        .property<&N::get_uuid>("uuid")
        .property<&N::get_flags>("flags")
        .property<&N::get_rotate>("rotate")
        .property<&N::get_translate>("translate")
        .property<&N::get_marker>("marker")
        .readonly<&N::tree_doc>("tree_doc");
}

// A plain record: every field is bound with readonly, so no setter is offered to scripts. A member
// that is removed or renamed in the class stops this from compiling, since its address is a
// template argument.
template <> void lua_types::bind_usertype<lua_export_type>(lua_State* L) {
    using T = lua_export_type;
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::id>("id")
        .readonly<&T::description>("description")
        .readonly<&T::option>("option")
        .readonly<&T::mode>("mode");
}

// The location's name is written in its document but is no property.
template <> void lua_types::bind_usertype<lua_location>(lua_State* L) {
    using T = lua_location;
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::key>("key")
        .readonly<&T::address>("address")
        .readonly<&T::latitude>("latitude")
        .readonly<&T::longitude>("longitude")
        .readonly<&T::elevation>("elevation")
        .readonly<&T::active>("active");
}

template <> void lua_types::bind_usertype<lua_preference>(lua_State* L) {
    using T = lua_preference;
    // valid_location is bound through property, in the form the configuration node uses for its
    // getters, while the other entries use readonly.
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::location>("location")
        .readonly<&T::ractor>("ractor")
        .readonly<&T::data_path>("data_path")
        .readonly<&T::log_path>("log_path")
        .readonly<&T::database_path>("database_path")
        .property<&T::valid_location>("valid_location");
}

template <> void lua_types::bind_usertype<lua_ractor>(lua_State* L) {
    using T = lua_ractor;
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::key>("key")
        .readonly<&T::name>("name")
        .readonly<&T::height>("height")
        .readonly<&T::arm>("arm")
        .readonly<&T::leg>("leg")
        .readonly<&T::active>("active");
}

template <> void lua_types::bind_usertype<lua_service>(lua_State* L) {
    using T = lua_service;
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::description>("description")
        .readonly<&T::port>("port");
}

template <> void lua_types::bind_usertype<lua_system_db>(lua_State* L) {
    using T = lua_system_db;
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::name>("name")
        .readonly<&T::value>("value")
        .readonly<&T::description>("description");
}

// Free space comes before capacity among the properties, unlike in the document.
template <> void lua_types::bind_usertype<lua_system_info>(lua_State* L) {
    using T = lua_system_info;
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::uptime>("uptime")
        .readonly<&T::remaining>("remaining")
        .readonly<&T::connected>("connected")
        .readonly<&T::odometer>("odometer")
        .readonly<&T::battery_level>("battery_level")
        .readonly<&T::battery_state>("battery_state")
        .readonly<&T::disk_free>("disk_free")
        .readonly<&T::disk_capacity>("disk_capacity")
        .readonly<&T::serial_number>("serial_number")
        .readonly<&T::uuid>("uuid");
}

template <> void lua_types::bind_usertype<lua_take_channel>(lua_State* L) {
    using T = lua_take_channel;
    // A new field of the class stays invisible to scripts until it gets an entry here; nothing is
    // picked up from the class by itself.
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::key>("key")
        .readonly<&T::id>("id")
        .readonly<&T::name>("name")
        .readonly<&T::source>("source")
        .readonly<&T::channel_mask>("channel_mask");
}

// The timecode is written in the take's document but is no property.
template <> void lua_types::bind_usertype<lua_take>(lua_State* L) {
    using T = lua_take;
    // start and end are bound beside start_time and end_time as separate members, so neither pair
    // replaces the other in a script.
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::version>("version")
        .readonly<&T::uuid>("uuid")
        .readonly<&T::name>("name")
        .readonly<&T::description>("description")
        .readonly<&T::start>("start")
        .readonly<&T::end>("end")
        .readonly<&T::start_time>("start_time")
        .readonly<&T::end_time>("end_time")
        .readonly<&T::location>("location")
        .readonly<&T::geomagnetic>("geomagnetic")
        .readonly<&T::time_step>("time_step")
        .readonly<&T::num_node>("num_node")
        .readonly<&T::num_frame>("num_frame")
        .readonly<&T::frame_stride>("frame_stride")
        .readonly<&T::channel_mask>("channel_mask")
        .readonly<&T::flags>("flags")
        .readonly<&T::working>("working")
        .readonly<&T::stream_path>("stream_path")
        .readonly<&T::configuration_path>("configuration_path")
        .readonly<&T::info_path>("info_path")
        .readonly<&T::items>("items");
}

template <> void lua_types::bind_usertype<lua_version>(lua_State* L) {
    using T = lua_version;
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::product_name>("product_name")
        .readonly<&T::platform_name>("platform_name")
        .readonly<&T::version>("version")
        .readonly<&T::is_kavrel>("is_kavrel")
        .readonly<&T::is_bus>("is_bus");
}

// A stored password never reaches a script: only whether one is stored.
template <> void lua_types::bind_usertype<lua_wifi>(lua_State* L) {
    using T = lua_wifi;
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::key>("key")
        .readonly<&T::hwid>("hwid")
        .readonly<&T::essid>("essid")
        .readonly<&T::has_password>("has_password")
        .readonly<&T::signal>("signal")
        .readonly<&T::channel>("channel")
        .readonly<&T::type>("type")
        .readonly<&T::active>("active");
}

template <> void lua_types::bind_usertype<lua_zeroconf>(lua_State* L) {
    using T = lua_zeroconf;
    lb::usertype<T>(L, T::LuaType)
        .readonly<&T::name>("name")
        .readonly<&T::hostname>("hostname")
        .readonly<&T::address>("address")
        .readonly<&T::port>("port");
}

// "items" is the list's own vector: a view that keeps the list alive while Lua holds it, and an
// assignment checks every element's type before anything changes.
template <typename T> void lua_types::bind_list(lua_State* L) {
    using list = lua_usertype_list<T>;
    // The name comes from list_name because lua_type() gives a value that must be stored, where
    // the single classes pass their LuaType directly. The builder's type depends on T, so the
    // calls below need the word template; without it the compiler would read the following < as
    // less-than.
    lb::usertype<list>(L, list_name<T>())
        .template view<&list::items>("items")
        .template method<&list::list>("list");
}

void lua_types::bind_copy(lua_State* L) {
    // Thirteen instantiations share the one Lua name copy_usertype, one for each class that bind
    // registers. A class added there needs an entry here too, or copy_usertype has no overload for
    // it. The list usertypes have none.
    lb::set_overloads<
        &copy_usertype<lua_configuration_node>, &copy_usertype<lua_export_type>,
        &copy_usertype<lua_location>, &copy_usertype<lua_preference>, &copy_usertype<lua_ractor>,
        &copy_usertype<lua_service>, &copy_usertype<lua_system_db>, &copy_usertype<lua_system_info>,
        &copy_usertype<lua_take_channel>, &copy_usertype<lua_take>, &copy_usertype<lua_version>,
        &copy_usertype<lua_wifi>, &copy_usertype<lua_zeroconf>>(L, "copy_usertype");
}

// Only seven of the thirteen classes get a list usertype. Preference, service, system info, take
// channel, take and version are bound as single values only.
void lua_types::bind_usertype_list(lua_State* L) {
    bind_list<lua_configuration_node>(L);
    bind_list<lua_export_type>(L);
    bind_list<lua_location>(L);
    bind_list<lua_ractor>(L);
    bind_list<lua_system_db>(L);
    bind_list<lua_wifi>(L);
    bind_list<lua_zeroconf>(L);
}

// Call this under a protected call, as open_interface does: the memory limit is already in force,
// so an allocation refused during registration raises a Lua error. A C++ exception thrown here is
// caught by open_interface and ends, like a Lua error, as a lua_exception from the state's
// constructor.
void lua_types::bind(lua_State* L) {
    bind_copy(L);
    // The specializations stand above these calls because C++ wants an explicit specialization
    // declared before the first use that would instantiate the general template.
    bind_usertype<lua_configuration_node>(L);
    bind_usertype<lua_export_type>(L);
    bind_usertype<lua_location>(L);
    bind_usertype<lua_preference>(L);
    bind_usertype<lua_ractor>(L);
    bind_usertype<lua_service>(L);
    bind_usertype<lua_system_db>(L);
    bind_usertype<lua_system_info>(L);
    bind_usertype<lua_take_channel>(L);
    bind_usertype<lua_take>(L);
    bind_usertype<lua_version>(L);
    bind_usertype<lua_wifi>(L);
    bind_usertype<lua_zeroconf>(L);
    bind_usertype_list(L);
}

} // namespace QTX::veltra
