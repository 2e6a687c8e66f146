#include "lua/bind/object.hpp"

#include <cstdint>

namespace QTX::veltra::lua_bind {

namespace {

// A view points into its owner's object (uservalue 1), and its owner may itself be a view. The
// owners stay alive as long as the view, but an owner's finalizer may have run all the same
// (called by hand, or on the way out): then the view points at nothing and is treated as
// released.
header* unless_owner_released(lua_State* L, int idx, header* h) {
    if (h == nullptr || h->kind != holding::view) {
        return h;
    }
    lua_getiuservalue(L, idx, 1);
    for (;;) {
        const auto* owner = static_cast<const header*>(lua_touserdata(L, -1));
        if (owner == nullptr || owner->object == nullptr) {
            lua_pop(L, 1);
            return nullptr;
        }
        if (owner->kind != holding::view) {
            lua_pop(L, 1);
            return h;
        }
        lua_getiuservalue(L, -1, 1);
        lua_remove(L, -2);
    }
}

} // namespace

header* header_of(lua_State* L, int idx, const void* key) {
    if (lua_type(L, idx) != LUA_TUSERDATA || lua_getmetatable(L, idx) == 0) {
        return nullptr;
    }
    lua_rawgetp(L, LUA_REGISTRYINDEX, key);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same ? unless_owner_released(L, idx, static_cast<header*>(lua_touserdata(L, idx)))
                : nullptr;
}

header* self_header(lua_State* L, const void* key) {
    // Strings and tables may have metatables too; none of them is a type's metatable.
    if (lua_getmetatable(L, 1) == 0) {
        return nullptr;
    }
    bool same = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
    if (!same) {
        lua_rawgetp(L, LUA_REGISTRYINDEX, key);
        same = lua_rawequal(L, -1, -2) != 0;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return same ? unless_owner_released(L, 1, static_cast<header*>(lua_touserdata(L, 1))) : nullptr;
}

header* new_userdata(lua_State* L, std::size_t size, std::size_t align, int uservalues) {
    // Lua aligns userdata memory for its own largest type; stricter types get slack to align in.
    const std::size_t slack = align > alignof(header) ? align - 1 : 0;
    void* memory = lua_newuserdatauv(L, sizeof(header) + slack + size, uservalues);
    auto* h = ::new (memory) header{nullptr, holding::released};
    if (size != 0) {
        auto storage = reinterpret_cast<std::uintptr_t>(h + 1);
        storage = (storage + align - 1) / align * align;
        h->object = reinterpret_cast<void*>(storage);
    }
    return h;
}

void push_borrowed(lua_State* L, void* object, const void* key) {
    header* h = new_userdata(L, 0, alignof(header), 0);
    h->object = object;
    h->kind = holding::borrowed;
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) {
        lua_setmetatable(L, -2);
    } else {
        lua_pop(L, 1);
    }
}

void release_borrowed(lua_State* L, int idx) {
    if (lua_type(L, idx) != LUA_TUSERDATA ||
        lua_rawlen(L, idx) < static_cast<lua_Unsigned>(sizeof(header))) {
        return;
    }
    auto* h = static_cast<header*>(lua_touserdata(L, idx));
    if (h->kind == holding::borrowed) {
        h->object = nullptr;
        h->kind = holding::released;
    }
}

} // namespace QTX::veltra::lua_bind
