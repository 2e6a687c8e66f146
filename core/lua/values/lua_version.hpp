#pragma once

#include "foundation/json.hpp"

#include <ostream>
#include <string>
#include <type_traits>

namespace QTX::veltra {

// The version record a manager holds and shows to scripts as `manager.version`.
struct lua_version {
    static constexpr const char* LuaType = "version";

    // Product "Veltra" on "Linux" at the library version; neither flag is set by the system.
    lua_version();

    std::string product_name;
    std::string platform_name;
    std::string version;
    bool is_kavrel = false;
    bool is_bus = false;
};

std::ostream& operator<<(std::ostream& stream, const lua_version& value);

} // namespace QTX::veltra

namespace QTX::format {
template <> struct json_uses_stream_printer<veltra::lua_version> : std::true_type {};
} // namespace QTX::format
