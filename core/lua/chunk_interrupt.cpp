#include "lua/chunk_interrupt.hpp"

#include <lua.hpp>

namespace QTX::veltra::detail {

namespace {

// Registry key of the interrupt the running chunk answers to.
const char kOwnerKey = 0;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const void* current_owner(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kOwnerKey);
    const void* owner = lua_touserdata(L, -1);
    lua_pop(L, 1);
    return owner;
}

// The entry is only ever replaced (by null too), never removed: once made it takes no allocation.
void set_owner(lua_State* L, const void* owner) {
    lua_pushlightuserdata(L, const_cast<void*>(owner));
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kOwnerKey);
}

} // namespace

void chunk_interrupt::request() {
    std::int64_t none = 0;
    requested_at_.compare_exchange_strong(none, now_ns());
}

void chunk_interrupt::prepare(lua_State* L) {
    set_owner(L, nullptr);
    lua_sethook(L, &chunk_interrupt::hook, LUA_MASKCOUNT, kHookCount);
}

bool chunk_interrupt::requested() const {
    return requested_at_.load() != 0;
}

// Runs inside the Lua VM between instructions; the error unwinds by longjmp, so nothing here may
// own anything with a destructor.
void chunk_interrupt::hook(lua_State* L, lua_Debug*) {
    auto* watch = static_cast<scope::watch*>(const_cast<void*>(current_owner(L)));
    if (watch == nullptr) {
        return;
    }
    const std::int64_t at = watch->interrupt->requested_at_.load(std::memory_order_relaxed);
    // Most chunks run with neither a quit nor a client to ask about: they read no clock.
    if (at == 0 && !watch->abandoned && !watch->gone) {
        return;
    }
    const std::int64_t now = now_ns();
    if (!watch->gone && watch->abandoned && now >= watch->next_look) {
        watch->next_look = now + std::chrono::nanoseconds(kAbandonedLook).count();
        // Nothing may leave the hook but Lua's own error; a look that fails tells nothing.
        try {
            watch->gone = watch->abandoned();
        } catch (...) {
            watch->gone = false;
        }
    }
    const bool stopping = at != 0 && now - at >= std::chrono::nanoseconds(kGrace).count();
    if (!stopping && !watch->gone) {
        return;
    }
    // From now on at every instruction of this thread: a chunk that catches the error (a pcall
    // in a loop) meets it again at its first instruction after the catch, so no level of it
    // goes on. The scope puts the previous hook back.
    lua_sethook(L, &chunk_interrupt::hook, LUA_MASKCOUNT, 1);
    luaL_error(L, stopping ? "interrupted, the service is stopping"
                           : "interrupted, the client it ran for has gone");
}

chunk_interrupt::scope::scope(lua_State* L, const chunk_interrupt& interrupt,
                              std::function<bool()> abandoned)
    : L_(L), previous_hook_(lua_gethook(L)), previous_mask_(lua_gethookmask(L)),
      previous_count_(lua_gethookcount(L)), previous_owner_(current_owner(L)) {
    watch_.interrupt = &interrupt;
    watch_.abandoned = std::move(abandoned);
    set_owner(L, &watch_);
    lua_sethook(L, &chunk_interrupt::hook, LUA_MASKCOUNT, kHookCount);
}

chunk_interrupt::scope::~scope() {
    lua_sethook(L_, previous_hook_, previous_mask_, previous_count_);
    // The watch goes with the scope: the registry must not keep its address.
    set_owner(L_, previous_owner_);
}

} // namespace QTX::veltra::detail
