#pragma once

#include "foundation/json.hpp"

#include <ostream>
#include <string>
#include <type_traits>

namespace QTX::veltra {

// One Wi-Fi network from a scan joined with the stored networks. A stored password never leaves
// the database: scripts and clients learn only whether one is stored.
struct lua_wifi {
    static constexpr const char* LuaType = "wifi";

    int key = 0;
    std::string hwid;
    std::string essid;
    bool has_password = false;
    int signal = 0;
    int channel = 0;
    int type = 0;
    int active = 0;
};

// One unit found by DNS-SD browsing.
struct lua_zeroconf {
    static constexpr const char* LuaType = "zeroconf";

    std::string name;
    std::string hostname;
    std::string address;
    int port = 0;
};

// A network service that a script started: its name and port.
struct lua_service {
    static constexpr const char* LuaType = "service";

    std::string description;
    int port = 0;
};

std::ostream& operator<<(std::ostream& stream, const lua_wifi& value);
std::ostream& operator<<(std::ostream& stream, const lua_zeroconf& value);
std::ostream& operator<<(std::ostream& stream, const lua_service& value);

} // namespace QTX::veltra

namespace QTX::format {
template <> struct json_uses_stream_printer<veltra::lua_wifi> : std::true_type {};
template <> struct json_uses_stream_printer<veltra::lua_zeroconf> : std::true_type {};
template <> struct json_uses_stream_printer<veltra::lua_service> : std::true_type {};
} // namespace QTX::format
