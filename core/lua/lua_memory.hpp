#pragma once

#include <cstddef>
#include <limits>

namespace QTX::veltra {

// What the interpreter holds and may hold at once. A chunk that allocates past the limit meets
// Lua's own memory error, which it may catch, instead of taking the process's memory (and the
// machine's) with it.
struct lua_memory {
    std::size_t used = 0;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
};

// A quarter of the machine's memory; no limit where that is unknown.
std::size_t default_lua_memory_limit();

// Lua's allocator over malloc, counting into `user` (a lua_memory) and refusing growth past its
// limit. A block that shrinks or goes is never refused: Lua counts on that.
void* lua_memory_allocate(void* user, void* block, std::size_t old_size,
                          std::size_t new_size) noexcept;

} // namespace QTX::veltra
