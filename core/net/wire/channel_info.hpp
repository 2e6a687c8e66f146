#pragma once

#include <cstdint>
#include <string>

namespace QTX::io {

// One entry of the hub's channel map, as the streaming sessions receive it. Servers compare whole
// maps to see a change, so every field takes part in ==.
struct channel_info {
    std::uint64_t key = 0;
    std::string name;
    // Empty in every entry the hub registers; kept for peers that label a channel.
    std::string description;
    bool active = false;

    friend bool operator==(const channel_info&, const channel_info&) = default;
};

} // namespace QTX::io
