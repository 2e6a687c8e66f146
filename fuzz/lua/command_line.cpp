// Chunks from outside (console, HTTP, JSON-RPC) through command_line in text-only mode: the "="
// form, naming by text, refusal of binary chunks, the incomplete-chunk status and the reply of
// results. What a chunk then runs is bounded so that the run stays about loading and replies:
// the globals that reach outside the process or that catch errors or switch threads are gone,
// and each chunk has an instruction and a memory budget, past which it fails like any chunk
// with an error.

#include "common/input_reader.hpp"
#include "lua/lua_state.hpp"

#include <cstdlib>
#include <lua.hpp>

namespace {

constexpr int hook_every = 1000;
constexpr long instruction_budget = 200000;
constexpr long memory_budget = 64l << 20;

struct budget {
    lua_Alloc allocate = nullptr;
    void* allocate_data = nullptr;
    long instructions = 0;
    long bytes = 0;
};

budget& current() {
    static budget b;
    return b;
}

void* bounded_alloc(void*, void* block, std::size_t old_size, std::size_t new_size) {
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

void count_hook(lua_State* L, lua_Debug*) {
    current().instructions += hook_every;
    if (current().instructions > instruction_budget) {
        luaL_error(L, "instruction budget spent");
    }
}

void remove_global(lua_State* L, const char* table, const char* name) {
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
void bound(QTX::veltra::lua_state& state) {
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh interpreter per input: nothing one chunk leaves behind steers the next.
    QTX::veltra::lua_state lua;
    bound(lua);
    const std::string text = fuzz::as_text(data, size);
    const std::string reply = lua.command_line(text, "", QTX::veltra::lua_chunk_mode::text);
    // Every chunk is answered with at least its status byte.
    if (!text.empty() && reply.empty()) {
        std::abort();
    }
    return 0;
}
