#pragma once

#include "foundation/json.hpp"

#include <ostream>
#include <string>
#include <type_traits>

namespace QTX::veltra {

// One row of a name/value settings table.
struct lua_system_db {
    static constexpr const char* LuaType = "system_db";

    std::string name;
    std::string value;
    std::string description;
};

// System status: uptime in seconds, disk figures in MiB; what the system does not measure is 0.
struct lua_system_info {
    static constexpr const char* LuaType = "system_info";

    int uptime = 0;
    int remaining = 0;
    int connected = 0;
    int odometer = 0;
    int battery_level = 0;
    int battery_state = 0;
    int disk_capacity = 0;
    int disk_free = 0;
    std::string serial_number;
    std::string uuid;
};

std::ostream& operator<<(std::ostream& stream, const lua_system_db& value);
std::ostream& operator<<(std::ostream& stream, const lua_system_info& value);

} // namespace QTX::veltra

namespace QTX::format {
template <> struct json_uses_stream_printer<veltra::lua_system_db> : std::true_type {};
template <> struct json_uses_stream_printer<veltra::lua_system_info> : std::true_type {};
} // namespace QTX::format
