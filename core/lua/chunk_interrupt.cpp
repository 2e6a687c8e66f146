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
    const auto* self = static_cast<const chunk_interrupt*>(current_owner(L));
    if (self == nullptr) {
        return;
    }
    const std::int64_t at = self->requested_at_.load(std::memory_order_relaxed);
    if (at == 0 || now_ns() - at < std::chrono::nanoseconds(kGrace).count()) {
        return;
    }
    // From now on at every instruction of this thread: a chunk that catches the error (a pcall
    // in a loop) meets it again at its first instruction after the catch, so no level of it
    // goes on. The scope puts the previous hook back.
    lua_sethook(L, &chunk_interrupt::hook, LUA_MASKCOUNT, 1);
    luaL_error(L, "interrupted, the service is stopping");
}

chunk_interrupt::scope::scope(lua_State* L, const chunk_interrupt& interrupt)
    : L_(L), previous_hook_(lua_gethook(L)), previous_mask_(lua_gethookmask(L)),
      previous_count_(lua_gethookcount(L)), previous_owner_(current_owner(L)) {
    set_owner(L, &interrupt);
    lua_sethook(L, &chunk_interrupt::hook, LUA_MASKCOUNT, kHookCount);
}

chunk_interrupt::scope::~scope() {
    lua_sethook(L_, previous_hook_, previous_mask_, previous_count_);
    set_owner(L_, previous_owner_);
}

} // namespace QTX::veltra::detail
