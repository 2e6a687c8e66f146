/*
 * Computes the payload size of a frame's message and writes the message itself. Both steps take
 * the record size and the choice of nodes from the same helpers, so a size computed earlier still
 * fits as long as the written nodes and the selection stay the same.
 */
#include "services/tcp/frame_layout.hpp"

#include "net/wire/message.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace QTX::veltra::detail {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the data streams carry their fields in the host order of little-endian units");

template <typename T> char* put(char* at, T value) {
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

std::size_t value_size(Service::Type type) {
    return type == Service::raw ? sizeof(std::int16_t) : sizeof(float);
}

// For three values a configurable record takes 8 + 3 * 4 = 20 bytes, a preview or sensor record 4
// + 3 * 4 = 16 and a raw one 4 + 3 * 2 = 10.
std::size_t record_size(Service::Type type, std::size_t values) {
    const std::size_t head = type == Service::configurable ? 8 : 4;
    return head + values * value_size(type);
}

bool written(const io::frame_map::value_type& entry, const track::data_configurable& selection) {
    return selection.all || entry.second.active;
}

} // namespace

// For example, 40000.7 truncates to 40000, whose low 16 bits read as -25536, and -1.5 becomes -1.
std::int16_t raw_value(double value) {
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    std::int32_t whole = 0;
    if (std::isfinite(value)) {
        // Converting a double outside the integer's range is undefined behaviour, so the clamp has
        // to come before the cast.
        whole = static_cast<std::int32_t>(std::trunc(std::clamp(value, lowest, highest)));
    }
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(whole & 0xffff));
}

std::size_t bytes_per_frame(Service::Type type, const io::frame_map& frame,
                            const track::data_configurable& selection) {
    const std::size_t record = record_size(type, selection.size());
    std::size_t size = 0;
    for (const auto& entry : frame) {
        if (written(entry, selection)) {
            size += record;
        }
    }
    return size;
}

bool make_frame_message(Service::Type type, const io::frame_map& frame,
                        const track::data_configurable& selection, std::uint32_t size,
                        std::vector<char>& out) {
    out.resize(io::kMessageHeaderSize + size);
    io::detail::store_length(size, out.data());
    char* at = out.data() + io::kMessageHeaderSize;
    char* const end = out.data() + out.size();
    const auto& index = selection.channel_index();
    const std::size_t record = record_size(type, index.size());
    const auto count = static_cast<std::int32_t>(index.size());
    for (const auto& entry : frame) {
        if (!written(entry, selection)) {
            continue;
        }
        // Stops before a record would run past the buffer, as happens when more nodes are active
        // than when the size was fixed.
        if (static_cast<std::size_t>(end - at) < record) {
            return false;
        }
        const auto& values = entry.second.values;
        at = put(at, static_cast<std::int32_t>(static_cast<std::uint32_t>(entry.first)));
        if (type == Service::configurable) {
            at = put(at, count);
        }
        if (type == Service::raw) {
            for (const auto i : index) {
                at = put(at, raw_value(values[i]));
            }
        } else {
            for (const auto i : index) {
                at = put(at, static_cast<float>(values[i]));
            }
        }
    }
    // Fewer written nodes than expected leave a gap at the end, which counts as a failure too.
    return at == end;
}

} // namespace QTX::veltra::detail
