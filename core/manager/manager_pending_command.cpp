/*
 * Answers a group of manager commands with a refusal and a failure value. Each method writes its
 * own call as text with call_text, hands that to refuse_unavailable, then returns false, null or
 * an empty string. The arguments serve only to build that text, and no method here reads or
 * changes the manager's state.
 */
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"

// Commands whose implementation is not part of this build yet. Each refuses in the commands' fixed
// form, so a script learns that nothing was done; a command leaves this file when it is built.
namespace QTX::veltra {

using command::call_text;
using command::refuse_unavailable;

std::string manager::command_get_default(const std::string& name) {
    // The arguments are shown in double quotes, so a name of rate gives get_default("rate");
    // quotes inside a name are not escaped.
    refuse_unavailable(call_text("get_default", {name}));
    // An empty string is also a possible value, so the result alone doesn't tell a caller that the
    // command was refused.
    return {};
}

bool manager::command_set_default(const std::string& name, const std::string& value) {
    refuse_unavailable(call_text("set_default", {name, value}));
    return false;
}

std::unique_ptr<lua_usertype_list<lua_system_db>>
manager::command_get_system_db_list(const std::string& table) {
    refuse_unavailable(call_text("get_system_db_list", {table}));
    // Null, not an empty list: a caller must test the pointer before it reads items.
    return nullptr;
}

std::unique_ptr<lua_usertype_list<lua_system_db>> manager::command_get_system_conf_list() {
    // With no arguments the text keeps its parentheses, get_system_conf_list().
    refuse_unavailable(call_text("get_system_conf_list", {}));
    return nullptr;
}

std::unique_ptr<lua_system_info> manager::command_get_system_info() {
    refuse_unavailable(call_text("get_system_info", {}));
    return nullptr;
}

std::unique_ptr<lua_preference> manager::command_get_preference() {
    refuse_unavailable(call_text("get_preference", {}));
    return nullptr;
}

bool manager::command_get_settings(const std::string& id) {
    refuse_unavailable(call_text("get_settings", {id}));
    return false;
}

std::unique_ptr<lua_usertype_list<lua_configuration_node>>
manager::command_enumerate(const std::string& source) {
    refuse_unavailable(call_text("enumerate", {source}));
    return nullptr;
}

bool manager::command_write_configuration(const std::string& id) {
    refuse_unavailable(call_text("write_configuration", {id}));
    return false;
}

bool manager::command_shutdown(const std::string& source) {
    refuse_unavailable(call_text("shutdown", {source}));
    return false;
}

std::unique_ptr<lua_usertype_list<lua_wifi>> manager::command_wifi_list() {
    // The text says get_wifi_list while the method is command_wifi_list, so searching for one
    // doesn't find the other.
    refuse_unavailable(call_text("get_wifi_list", {}));
    return nullptr;
}

bool manager::command_set_wifi(const std::string& hwid, const std::string& essid,
                               const std::string& password) {
    refuse_unavailable(call_text("set_wifi", {hwid, essid, password}));
    return false;
}

bool manager::command_reset_wifi() {
    refuse_unavailable(call_text("reset_wifi", {}));
    return false;
}

bool manager::command_geocode_address(const std::string& address, const std::string& key) {
    // Arguments keep their order, address first and key second, parted by a comma.
    refuse_unavailable(call_text("geocode_address", {address, key}));
    return false;
}

std::unique_ptr<lua_usertype_list<lua_zeroconf>> manager::command_zeroconf_list() {
    refuse_unavailable(call_text("get_zeroconf_list", {}));
    return nullptr;
}

} // namespace QTX::veltra
