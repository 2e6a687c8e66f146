#pragma once

#include "foundation/json.hpp"

#include <ostream>
#include <string>
#include <type_traits>

namespace QTX::veltra {

namespace exporter {
class base;
}

// An exporter plug-in as offered for export: its name, description, option text and modes.
struct lua_export_type {
    static constexpr const char* LuaType = "export_type";

    lua_export_type() = default;
    // Asks the plug-in for its name, description, options and mode, in that order.
    explicit lua_export_type(const exporter::base* plugin);

    std::string id;
    std::string description;
    std::string option;
    int mode = 0;
};

std::ostream& operator<<(std::ostream& stream, const lua_export_type& value);

} // namespace QTX::veltra

namespace QTX::format {
template <> struct json_uses_stream_printer<veltra::lua_export_type> : std::true_type {};
} // namespace QTX::format
