#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fuzz {

// A fuzz target's entry point as the replay program holds it, under the target's name.
struct entry_point {
    std::string_view name;
    int (*run)(const std::uint8_t* data, std::size_t size);
};

// Every target compiled into the replay program; the build writes this table from fuzz/'s folders.
extern const std::span<const entry_point> entry_points;

} // namespace fuzz
