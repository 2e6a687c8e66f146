#pragma once

#include "foundation/json.hpp"

#include <ostream>
#include <string>
#include <type_traits>

namespace QTX::veltra {

// One stored geographic location; also a line of the "location_list" file.
struct lua_location {
    static constexpr const char* LuaType = "location";

    int key = 0;
    std::string name;
    std::string address;
    double latitude = 0;
    double longitude = 0;
    double elevation = 0;
    int active = 0;
};

// One stored set of actor body dimensions (centimetres); also a line of the "ractor_list" file.
struct lua_ractor {
    static constexpr const char* LuaType = "ractor";

    int key = 0;
    std::string name;
    double height = 0;
    double arm = 0;
    double leg = 0;
    int active = 0;
};

// The manager's preference snapshot: what was chosen in this session and where its files are.
struct lua_preference {
    static constexpr const char* LuaType = "preference";

    // True when the location was chosen (its active member is not 0).
    bool valid_location() const { return location.active != 0; }

    lua_location location;
    lua_ractor ractor;
    std::string data_path;
    std::string log_path;
    std::string database_path;
};

std::ostream& operator<<(std::ostream& stream, const lua_location& value);
std::ostream& operator<<(std::ostream& stream, const lua_ractor& value);
std::ostream& operator<<(std::ostream& stream, const lua_preference& value);

} // namespace QTX::veltra

namespace QTX::format {
template <> struct json_uses_stream_printer<veltra::lua_location> : std::true_type {};
template <> struct json_uses_stream_printer<veltra::lua_ractor> : std::true_type {};
template <> struct json_uses_stream_printer<veltra::lua_preference> : std::true_type {};
} // namespace QTX::format
