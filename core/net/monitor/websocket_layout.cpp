/*
 * Turns a frame's samples into one binary WebSocket message in two steps. The prepare step records
 * the node keys and builds a buffer with the finished header; fill then copies that header and
 * writes the values for each later frame. Both choose nodes through the same visitor, so they
 * agree on choice and order. Call fill only after a successful prepare and with the same
 * selection, because it does not check the number of values again.
 */
#include "net/monitor/websocket_layout.hpp"

#include "net/monitor/websocket_frame.hpp"

#include <algorithm>
#include <cstring>

namespace QTX::io::detail {

namespace {

// Visits the nodes a stream carries: the filter node alone when the frame holds it, else every
// node; inactive ones only when the selection takes all nodes.
template <typename Visit>
void for_each_included(const frame_map& frame, const QTX::track::data_configurable& selection,
                       std::uint64_t node_filter, Visit visit) {
    if (node_filter != 0) {
        if (const auto found = frame.find(node_filter); found != frame.end()) {
            // A filter node that is present but inactive yields nothing; it does not fall back to
            // the other nodes.
            if (selection.all || found->second.active) {
                visit(found->first, found->second);
            }
            return;
        }
    }
    for (const auto& [key, node] : frame) {
        if (selection.all || node.active) {
            visit(key, node);
        }
    }
}

} // namespace

bool websocket_layout::prepare(const frame_map& frame,
                               const QTX::track::data_configurable& selection,
                               std::uint64_t node_filter) {
    keys_.clear();
    for_each_included(frame, selection, node_filter,
                      [this](std::uint64_t key, const auto&) { keys_.push_back(key); });
    // For 10 nodes of 10 values this is 400 bytes, so the header takes 4 and the message 404.
    const auto payload = keys_.size() * selection.size() * sizeof(float);
    if (payload == 0 || payload > kMaxWebSocketPayload) {
        frame_buffer_.clear();
        return false;
    }
    payload_offset_ = websocket_header_size(payload);
    frame_buffer_.assign(payload_offset_ + payload, 0);
    write_websocket_header(payload, ws_binary, frame_buffer_.data());
    return true;
}

bool websocket_layout::fill(const frame_map& frame, const QTX::track::data_configurable& selection,
                            std::uint64_t node_filter, std::vector<char>& out) const {
    out.resize(frame_buffer_.size());
    std::copy_n(frame_buffer_.begin(), payload_offset_, out.begin());
    std::size_t node = 0;
    bool matches = true;
    char* at = out.data() + payload_offset_;
    for_each_included(frame, selection, node_filter, [&](std::uint64_t key, const auto& sample) {
        // Stops before anything is written past the prepared nodes. With 1, 2, 3 prepared, a frame
        // of 1, 3 fails at its second node.
        if (!matches || node >= keys_.size() || keys_[node] != key) {
            matches = false;
            return;
        }
        ++node;
        for (const auto index : selection.index) {
            const auto value = static_cast<float>(sample.values[index]);
            // The position may not be aligned for a float, as after a 2-byte header, so the bytes
            // are copied in the machine's own order.
            std::memcpy(at, &value, sizeof value);
            at += sizeof value;
        }
    });
    // The count catches nodes missing at the end: 1, 2 against a prepared 1, 2, 3 matches at each
    // visit but stops at 2.
    return matches && node == keys_.size() && !keys_.empty();
}

} // namespace QTX::io::detail
