#pragma once

#include "foundation/data_configurable.hpp"
#include "net/wire/session.hpp"
#include "services/common/service.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QTX::veltra::detail {

// The binary frame message of the device data streams: the big-endian length prefix, then one
// record per written node in key order (a node is written when it is active or the selection
// takes every node). Fields inside records are little-endian:
//   configurable: int32 key (low 32 bits), int32 value count, float32 values
//   preview, sensor: int32 key, float32 values
//   raw: int32 key, int16 values
// Values follow the selection's order of value slots.

// The payload size of a frame's message.
std::size_t bytes_per_frame(Service::Type type, const io::frame_map& frame,
                            const track::data_configurable& selection);

// Fills `out` (resized, its storage reused) with the message of a frame whose payload must be
// exactly `size` bytes, the size fixed when the client was told the channels. False when the
// frame does not fill exactly that size (its written nodes or values changed since).
bool make_frame_message(Service::Type type, const io::frame_map& frame,
                        const track::data_configurable& selection, std::uint32_t size,
                        std::vector<char>& out);

// A raw value as the raw stream carries it: truncated toward zero to 32 bits, of which the low
// 16 are sent. A value that is not finite is 0; one outside the 32-bit range is clamped first.
std::int16_t raw_value(double value);

} // namespace QTX::veltra::detail
