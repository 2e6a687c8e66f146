#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <lua.hpp>
#include <new>

namespace QTX::veltra::lua_bind {

// How a userdata made by this layer holds its C++ object.
enum class holding : std::uint8_t {
    value,    // constructed inside the userdata; the collector runs its destructor
    owned,    // a heap object handed over by a unique_ptr; the collector deletes it
    borrowed, // someone else's object; Lua never frees it
    view,     // part of another Lua-held object, which uservalue 1 keeps alive
    released  // finalized (or not yet filled): no object
};

// The start of every userdata this layer makes; a value's storage follows it.
struct header {
    void* object;
    holding kind;
};

// One address per C++ type keys its metatable in the registry (and its member tables); the
// type may be incomplete.
template <typename T> struct type_key {
    static inline char metatable;
    static inline char index;
    static inline char setters;
    // The Lua name used in error messages; set when the type is registered.
    static inline std::atomic<const char*> name{"userdata"};
};

template <typename T> const void* key_of() {
    return &type_key<T>::metatable;
}
template <typename T> const char* name_of() {
    return type_key<T>::name.load();
}

// The header of the userdata at idx when its metatable is the one registered under key; null
// for anything else. Never raises.
header* header_of(lua_State* L, int idx, const void* key);

// The header of argument 1 when it is of the type keyed by key. Closures this layer makes for a
// type carry the type's metatable as upvalue 1, which makes the check one comparison; anywhere
// else the registry is asked. Never raises.
header* self_header(lua_State* L, const void* key);

// The object of the userdata at idx when it is a live T made by this layer, else null.
template <typename T> T* object_of(lua_State* L, int idx) {
    header* h = header_of(L, idx, key_of<T>());
    return h != nullptr ? static_cast<T*>(h->object) : nullptr;
}

// Pushes a new userdata with room for a header and `size` bytes aligned to `align`, and with
// `uservalues` user values. The header is marked released and points at the storage. Raises on
// memory errors.
header* new_userdata(lua_State* L, std::size_t size, std::size_t align, int uservalues);

// Pushes a userdata holding a pointer that Lua never frees, with the metatable registered under
// key when there is one (an unregistered type gets a bare userdata). Raises on memory errors.
void push_borrowed(lua_State* L, void* object, const void* key);

// Makes the borrowed reference at idx (one push_borrowed made) reach nothing from now on, in every
// copy a script kept: its methods then fail as on a value of another type. For an object that
// goes away while Lua lives on. Anything else at idx is left alone. Never raises.
void release_borrowed(lua_State* L, int idx);

// Fills a freshly made metatable of T with what the kind of type needs beyond finalizing
// (containers add their protocol). Defined in bind.hpp.
template <typename T> void describe_type(lua_State* L);

// The collector's hook: destroys or frees the object as its header says, once.
template <typename T> int collect(lua_State* L) {
    header* h = header_of(L, 1, key_of<T>());
    if (h == nullptr) {
        return 0;
    }
    void* object = h->object;
    const holding kind = h->kind;
    h->object = nullptr;
    h->kind = holding::released;
    if (kind == holding::value) {
        static_cast<T*>(object)->~T();
    } else if (kind == holding::owned) {
        delete static_cast<T*>(object);
    }
    return 0;
}

// Pushes T's metatable, making it the first time it is asked for. Raises on memory errors.
template <typename T> void push_metatable(lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key_of<T>()) == LUA_TTABLE) {
        return;
    }
    lua_pop(L, 1);
    lua_createtable(L, 0, 8);
    lua_pushcfunction(L, &collect<T>);
    lua_setfield(L, -2, "__gc");
    // Closed to scripts: its __gc called by hand would destroy an object that Lua still reaches.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, key_of<T>());
    describe_type<T>(L);
}

} // namespace QTX::veltra::lua_bind
