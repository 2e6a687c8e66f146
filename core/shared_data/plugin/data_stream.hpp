#pragma once

// The column store of a whole take, handed to a tracker's update_stream: per node one zero-filled
// buffer with a block per recorded channel (channel-bit order), each block frame after frame, and
// views of the blocks a tracker works on. Header-only: tracker plug-ins compile it in.

#include "foundation/data_node.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QTX::track::offline {

template <typename T> class basic_data_stream {
public:
    // [first, second) into a node's buffer; both null when the channel is absent.
    using view = std::pair<T*, T*>;

    struct stream_node {
        stream_node() = default;
        // The views point into values: a copy would point into the original.
        stream_node(const stream_node&) = delete;
        stream_node& operator=(const stream_node&) = delete;
        stream_node(stream_node&&) noexcept = default;
        stream_node& operator=(stream_node&&) noexcept = default;

        view Gq{};
        view Gdq{};
        view Lq{};
        view la{};
        view lv{};
        view lt{};
        view c{};
        // The blocks of those of a, m and g that are present, which lie side by side.
        view amg{};
        view p{};
        std::uint64_t num_frame = 0;
        bool active = false;
        std::uint32_t channel_mask = 0;
        std::vector<T> values;
    };

    using frame_map = std::map<std::uint64_t, basic_data_node<T>>;

    // The values of one channel per frame: 4, 3 or 1.
    static std::size_t channel_width(int bit) {
        for (const auto& c : kChannelTable) {
            if (c.bit == bit) {
                return c.last - c.first;
            }
        }
        return 0;
    }

    // The block of one channel in a node's buffer, or an empty view.
    static view block(stream_node& node, int bit) {
        if ((node.channel_mask & static_cast<std::uint32_t>(bit)) == 0) {
            return {};
        }
        std::size_t offset = 0;
        for (const auto& c : kChannelTable) {
            const std::size_t size = (c.last - c.first) * node.num_frame;
            if (c.bit == bit) {
                return {node.values.data() + offset, node.values.data() + offset + size};
            }
            if ((node.channel_mask & static_cast<std::uint32_t>(c.bit)) != 0) {
                offset += size;
            }
        }
        return {};
    }

    // One node entry per template node, laid out for num_frame frames; false, with no entry,
    // when a node's buffer would be larger than a vector can be.
    bool open(const frame_map& frame) {
        node_map.clear();
        for (const auto& [key, sample] : frame) {
            stream_node node;
            node.num_frame = num_frame;
            node.active = sample.active;
            node.channel_mask = sample.flags;
            std::size_t per_frame = 0;
            for (const auto& c : kChannelTable) {
                if ((sample.flags & static_cast<std::uint32_t>(c.bit)) != 0) {
                    per_frame += c.last - c.first;
                }
            }
            if (per_frame != 0 && num_frame > node.values.max_size() / per_frame) {
                node_map.clear();
                return false;
            }
            node.values.assign(per_frame * num_frame, T(0));
            set_views(node);
            node_map.emplace(key, std::move(node));
        }
        return true;
    }

    std::uint64_t num_frame = 0;
    std::unordered_map<std::uint64_t, stream_node> node_map;

private:
    static void set_views(stream_node& node) {
        node.Gq = block(node, 0x1);
        node.Gdq = block(node, 0x2);
        node.Lq = block(node, 0x4);
        node.la = block(node, 0x10);
        node.lv = block(node, 0x20);
        node.lt = block(node, 0x40);
        node.c = block(node, 0x80);
        node.p = block(node, 0x1000000);
        node.amg = {};
        for (const int bit : {0x100, 0x200, 0x400}) {
            const view v = block(node, bit);
            if (v.first == nullptr) {
                continue;
            }
            if (node.amg.first == nullptr) {
                node.amg = v;
            } else {
                node.amg.second = v.second;
            }
        }
    }
};

} // namespace QTX::track::offline
