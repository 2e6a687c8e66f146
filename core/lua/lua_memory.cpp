#include "lua/lua_memory.hpp"

#include "foundation/cgroup_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace QTX::veltra {

namespace {

constexpr std::size_t kShareOfMachine = 4;

} // namespace

std::size_t lua_memory_limit_of(std::optional<std::size_t> machine,
                                std::optional<std::size_t> group) {
    if (!machine && !group) {
        return lua_memory{}.limit;
    }
    return std::min(machine.value_or(SIZE_MAX), group.value_or(SIZE_MAX)) / kShareOfMachine;
}

std::size_t default_lua_memory_limit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    std::optional<std::size_t> machine;
    if (pages > 0 && page_size > 0) {
        machine = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
    }
    // A service held to less than the machine has (systemd's MemoryMax=, a container) is
    // killed by the kernel at its group's limit: a chunk must meet Lua's error well before.
    return lua_memory_limit_of(machine, cgroup_memory_limit());
}

void* lua_memory_allocate(void* user, void* block, std::size_t old_size,
                          std::size_t new_size) noexcept {
    auto& memory = *static_cast<lua_memory*>(user);
    // For a new block Lua passes the kind of object in old_size, not a size.
    const std::size_t held = block != nullptr ? old_size : 0;
    if (new_size == 0) {
        std::free(block);
        memory.used -= std::min(held, memory.used);
        return nullptr;
    }
    if (new_size > held) {
        const std::size_t room = memory.used < memory.limit ? memory.limit - memory.used : 0;
        if (new_size - held > room) {
            return nullptr;
        }
    }
    void* moved = std::realloc(block, new_size);
    if (moved == nullptr) {
        // Lua takes a shrink for granted: a block that could not be made smaller stays as it
        // was, and is still counted whole.
        return block != nullptr && new_size <= held ? block : nullptr;
    }
    memory.used = memory.used - std::min(held, memory.used) + new_size;
    return moved;
}

} // namespace QTX::veltra
