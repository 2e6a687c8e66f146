#pragma once

#include "foundation/json.hpp"
#include "takes/info/take_info.hpp"

#include <array>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace QTX::veltra {

// What a script sees of a take and of its recorded nodes: plain values with their JSON printers
// and no binding code, so the take information file and the scripting layer share one form.
struct lua_take_channel {
    static constexpr const char* LuaType = "take_channel";

    lua_take_channel() = default;
    explicit lua_take_channel(const take::info::channel& channel);

    unsigned long key = 0;
    std::string id;
    std::string name;
    std::string source;
    int channel_mask = 0;
};

struct lua_take {
    static constexpr const char* LuaType = "take";

    lua_take() = default;
    explicit lua_take(const take::info& record);

    unsigned long version = 0;
    std::string uuid;
    std::string name;
    std::string description;
    std::string start;
    std::string end;
    double start_time = 0;
    double end_time = 0;
    std::string timecode;
    std::array<double, 3> location{};
    std::array<double, 3> geomagnetic{};
    double time_step = 0;
    unsigned long num_node = 0;
    unsigned long num_frame = 0;
    unsigned long frame_stride = 0;
    int channel_mask = 0;
    int flags = 0;
    std::string working;
    std::string stream_path;
    std::string configuration_path;
    std::string info_path;
    std::vector<lua_take_channel> items;
};

// One channel object on one line.
std::ostream& operator<<(std::ostream& stream, const lua_take_channel& channel);
// The take information document: one member a line, the channels one a line; no line break
// after the closing brace.
std::ostream& operator<<(std::ostream& stream, const lua_take& take);

} // namespace QTX::veltra

namespace QTX::format {
template <> struct json_uses_stream_printer<veltra::lua_take_channel> : std::true_type {};
template <> struct json_uses_stream_printer<veltra::lua_take> : std::true_type {};
} // namespace QTX::format
