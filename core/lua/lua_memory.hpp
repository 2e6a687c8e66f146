#pragma once

#include <cstddef>
#include <limits>
#include <optional>

namespace QTX::veltra {

// What the interpreter holds and may hold at once. A chunk that allocates past the limit meets
// Lua's own memory error, which it may catch, instead of taking the process's memory (and the
// machine's) with it.
struct lua_memory {
    std::size_t used = 0;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
};

// A quarter of what the process may hold: the machine's memory or its control group's limit,
// whichever is less; no limit where neither is known.
std::size_t default_lua_memory_limit();
std::size_t lua_memory_limit_of(std::optional<std::size_t> machine,
                                std::optional<std::size_t> group);

// Lua's allocator over malloc, counting into `user` (a lua_memory) and refusing growth past its
// limit. A block that shrinks or goes is never refused: Lua counts on that.
void* lua_memory_allocate(void* user, void* block, std::size_t old_size,
                          std::size_t new_size) noexcept;

} // namespace QTX::veltra
