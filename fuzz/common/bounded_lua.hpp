#pragma once

// An interpreter for fuzzed text: the globals that reach outside the process or that catch
// errors or switch threads are gone, and each chunk has an instruction and a memory budget, past
// which it fails like any chunk with an error.

#include "lua/lua_state.hpp"

#include <lua.hpp>

namespace fuzz {

constexpr int hook_every = 1000;
constexpr long instruction_budget = 200000;
constexpr long memory_budget = 64l << 20;

struct budget {
    lua_Alloc allocate = nullptr;
    void* allocate_data = nullptr;
    long instructions = 0;
    long bytes = 0;
};

inline budget& current() {
    static budget b;
    return b;
}

inline void* bounded_alloc(void*, void* block, std::size_t old_size, std::size_t new_size) {
    budget& b = current();
    const long before = block != nullptr ? static_cast<long>(old_size) : 0;
    if (new_size > 0 && b.bytes - before + static_cast<long>(new_size) > memory_budget) {
        return nullptr;
    }
    void* moved = b.allocate(b.allocate_data, block, old_size, new_size);
    if (moved != nullptr || new_size == 0) {
        b.bytes += static_cast<long>(new_size) - before;
    }
    return moved;
}

inline void count_hook(lua_State* L, lua_Debug*) {
    current().instructions += hook_every;
    if (current().instructions > instruction_budget) {
        luaL_error(L, "instruction budget spent");
    }
}

inline void remove_global(lua_State* L, const char* table, const char* name) {
    if (table == nullptr) {
        lua_pushnil(L);
        lua_setglobal(L, name);
        return;
    }
    if (lua_getglobal(L, table) == LUA_TTABLE) {
        lua_pushnil(L);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
}

// Takes away what a fuzzed chunk must not reach and puts the chunk on its budgets.
inline void bound(QTX::veltra::lua_state& state) {
    lua_State* L = state.native();
    for (const char* name : {"os", "io", "package", "require", "dofile", "loadfile", "load",
                             "debug", "coroutine", "pcall", "xpcall", "collectgarbage"}) {
        remove_global(L, nullptr, name);
    }
    remove_global(L, "string", "dump");
    budget& b = current();
    b.instructions = 0;
    b.bytes = 0;
    b.allocate = lua_getallocf(L, &b.allocate_data);
    lua_setallocf(L, &bounded_alloc, nullptr);
    lua_sethook(L, &count_hook, LUA_MASKCOUNT, hook_every);
}

// Starts a chunk's budgets afresh.
inline void new_chunk() {
    current().instructions = 0;
}

} // namespace fuzz
