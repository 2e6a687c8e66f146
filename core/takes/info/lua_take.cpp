/*
 * Converts a take record into a flat copy whose times and paths are text, and writes that copy as
 * a JSON object. The constructors do all the conversion, so the stream operators only put values
 * out in a fixed order, with the type member first. A take's channels are converted along with it
 * and are written last, as the items array. Nothing refers back to the record once the copy is
 * made.
 */
#include "takes/info/lua_take.hpp"

#include "foundation/path_time_text.hpp"

namespace QTX::veltra {

namespace {

using format::basic_json_nvp;
using format::json_scope_array;
using format::json_scope_object;

// The take document's members at depth 1, its lists of three on one line and its channels one a
// line at depth 2.
constexpr std::uint64_t kTakeDepth = 1;
constexpr std::uint64_t kItemsDepth = 2;

// T is deduced from the value, so numbers, strings and nested arrays all go through this one
// helper. The name is turned into a string that lives until the pair has been put into the object.
template <typename T> void member(json_scope_object& object, const char* name, const T& value) {
    const std::string key(name);
    object << basic_json_nvp<T>(key, value);
}

// The three values keep their order, and the finished array is returned so that it can be passed
// to member like any plain value.
json_scope_array triple(const std::array<double, 3>& values) {
    json_scope_array array(0);
    format::append(array, values.begin(), values.end());
    return array;
}

} // namespace

lua_take_channel::lua_take_channel(const take::info::channel& channel)
    : key(channel.key), id(channel.id), name(channel.name), source(channel.source),
      channel_mask(channel.channel_mask) {}

// Wall-clock start and end become text here, while start_time and end_time are copied as they are;
// the two pairs are separate members of the document.
lua_take::lua_take(const take::info& record)
    : version(record.version), uuid(record.uuid), name(record.name),
      description(record.description), start(to_string(record.start)), end(to_string(record.end)),
      start_time(record.start_time), end_time(record.end_time), timecode(record.timecode),
      location(record.location), geomagnetic(record.geomagnetic), time_step(record.time_step),
      num_node(record.num_node), num_frame(record.num_frame), frame_stride(record.frame_stride),
      channel_mask(record.channel_mask), flags(record.flags), working(to_string(record.working)),
      stream_path(to_string(record.stream_path)),
      configuration_path(to_string(record.configuration_path)),
      info_path(to_string(record.info_path)) {
    // The room is set aside once for all channels. Each emplace_back then builds a
    // lua_take_channel from the record's channel, in the record's order.
    items.reserve(record.items.size());
    for (const auto& channel : record.items) {
        items.emplace_back(channel);
    }
}

// Depth 0 keeps the whole channel on one line, so that it takes up a single line of the take's
// items list.
std::ostream& operator<<(std::ostream& stream, const lua_take_channel& channel) {
    json_scope_object object(0);
    member(object, "type", lua_take_channel::LuaType);
    member(object, "key", channel.key);
    member(object, "id", channel.id);
    member(object, "name", channel.name);
    member(object, "source", channel.source);
    member(object, "channel_mask", channel.channel_mask);
    return stream << object;
}

std::ostream& operator<<(std::ostream& stream, const lua_take& take) {
    json_scope_object object(kTakeDepth);
    member(object, "type", lua_take::LuaType);
    member(object, "version", take.version);
    member(object, "uuid", take.uuid);
    member(object, "name", take.name);
    member(object, "description", take.description);
    member(object, "start", take.start);
    member(object, "end", take.end);
    member(object, "start_time", take.start_time);
    member(object, "end_time", take.end_time);
    member(object, "timecode", take.timecode);
    member(object, "location", triple(take.location));
    member(object, "geomagnetic", triple(take.geomagnetic));
    member(object, "time_step", take.time_step);
    member(object, "num_node", take.num_node);
    member(object, "num_frame", take.num_frame);
    member(object, "frame_stride", take.frame_stride);
    member(object, "channel_mask", take.channel_mask);
    member(object, "flags", take.flags);
    member(object, "working", take.working);
    member(object, "stream_path", take.stream_path);
    member(object, "configuration_path", take.configuration_path);
    member(object, "info_path", take.info_path);
    // The array is filled completely before it is added as a member. A take without channels still
    // gets its items member, with nothing in the array.
    json_scope_array items(kItemsDepth);
    format::append(items, take.items.begin(), take.items.end());
    member(object, "items", items);
    return stream << object;
}

} // namespace QTX::veltra
