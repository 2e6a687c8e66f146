#pragma once

#include "foundation/data_configurable.hpp"
#include "net/wire/session.hpp"

#include <cstdint>
#include <vector>

namespace QTX::io::detail {

// The binary frame message of a stream: float32 values of the selection, node after node in key
// order, in one unmasked frame. The layout (which nodes, so the length and the header) is fixed
// by `prepare` and reused for every later frame until the nodes change.
class websocket_layout {
public:
    // False when the frame holds no node to send or the payload would pass 65535 bytes.
    bool prepare(const frame_map& frame, const QTX::track::data_configurable& selection,
                 std::uint64_t node_filter);
    // Writes the whole message into `out` (resized to it; no allocation once it has the size).
    // False when the frame's nodes are not those the layout was prepared for.
    bool fill(const frame_map& frame, const QTX::track::data_configurable& selection,
              std::uint64_t node_filter, std::vector<char>& out) const;
    std::size_t message_size() const { return frame_buffer_.size(); }
    // The node keys of the prepared layout, in message order.
    const std::vector<std::uint64_t>& nodes() const { return keys_; }

private:
    std::vector<std::uint64_t> keys_;
    // The prepared message: header, then a zero payload area.
    std::vector<char> frame_buffer_;
    std::size_t payload_offset_ = 0;
};

} // namespace QTX::io::detail
