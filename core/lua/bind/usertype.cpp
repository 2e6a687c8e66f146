#include "lua/bind/usertype.hpp"

namespace QTX::veltra::lua_bind::detail {

namespace {

int not_constructible(lua_State* L) {
    return raise_literal(L, texts::not_constructible);
}

// __index: upvalue 1 is the metatable, upvalue 2 the index table of getters (light userdata
// slots) and methods. A getter runs in this frame, so it sees the object as argument 1 as if
// Lua had called it, and the metatable as upvalue 1.
int index_handler(lua_State* L) {
    // The key is not needed after the lookup: the entry takes its place.
    if (lua_rawget(L, lua_upvalueindex(2)) == LUA_TLIGHTUSERDATA) {
        const lua_CFunction getter = *static_cast<const lua_CFunction*>(lua_touserdata(L, 2));
        return getter(L);
    }
    return 1;
}

// __newindex: upvalue 1 is the metatable, upvalue 2 the setters (light userdata slots) and the
// refusal marks. A setter runs in this frame with the object as argument 1 and the value as
// argument 2.
int newindex_handler(lua_State* L) {
    lua_pushvalue(L, 2);
    const int type = lua_rawget(L, lua_upvalueindex(2));
    if (type == LUA_TLIGHTUSERDATA) {
        const lua_CFunction setter = *static_cast<const lua_CFunction*>(lua_touserdata(L, -1));
        // The value moves to argument 2; what lies above it is not read.
        lua_copy(L, 3, 2);
        return setter(L);
    }
    const char* message = texts::no_new_index;
    if (type == LUA_TNUMBER) {
        message = lua_tointeger(L, -1) == readonly_variable ? texts::readonly_variable
                                                            : texts::readonly_property;
    }
    return raise_literal(L, message);
}

void new_registry_table(lua_State* L, const void* key) {
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

// Sets metatable[field] to a closure over the metatable and the registry table under key.
void set_handler(lua_State* L, int metatable, const char* field, lua_CFunction fn,
                 const void* key) {
    lua_pushvalue(L, metatable);
    lua_rawgetp(L, LUA_REGISTRYINDEX, key);
    lua_pushcclosure(L, fn, 2);
    lua_setfield(L, metatable, field);
}

} // namespace

void define_usertype(lua_State* L, const usertype_keys& keys, const char* name,
                     lua_CFunction tostring, lua_CFunction pairs) {
    const int metatable = lua_gettop(L);
    lua_pushstring(L, name);
    lua_setfield(L, metatable, "__name");

    new_registry_table(L, keys.index);
    lua_pushcfunction(L, &not_constructible);
    lua_setfield(L, -2, "new");
    lua_pop(L, 1);
    set_handler(L, metatable, "__index", &index_handler, keys.index);

    new_registry_table(L, keys.setters);
    lua_pop(L, 1);
    set_handler(L, metatable, "__newindex", &newindex_handler, keys.setters);

    if (tostring != nullptr) {
        lua_pushvalue(L, metatable);
        lua_pushcclosure(L, tostring, 1);
        lua_setfield(L, metatable, "__tostring");
    }
    if (pairs != nullptr) {
        lua_pushcfunction(L, pairs);
        lua_setfield(L, metatable, "__pairs");
    }

    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &not_constructible);
    lua_setfield(L, -2, "new");
    lua_setglobal(L, name);
}

void set_slot(lua_State* L, const void* table, const char* name, const lua_CFunction* slot) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, table);
    lua_pushlightuserdata(L, const_cast<lua_CFunction*>(slot));
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

void set_refusal(lua_State* L, const void* table, const char* name, refusal kind) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, table);
    lua_pushinteger(L, kind);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

void set_method(lua_State* L, const usertype_keys& keys, const char* name, lua_CFunction fn) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, keys.index);
    lua_rawgetp(L, LUA_REGISTRYINDEX, keys.metatable);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

} // namespace QTX::veltra::lua_bind::detail
