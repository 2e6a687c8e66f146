#include "lua/bind/usertype.hpp"

namespace QTX::veltra::lua_bind::detail {

namespace {

int not_constructible(lua_State* L) {
    return raise_literal(L, texts::not_constructible);
}

// __index: upvalue 1 holds the getters, upvalue 2 the methods. A getter runs in this frame, so
// it sees the object as argument 1 as if Lua had called it.
int index_handler(lua_State* L) {
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    if (lua_rawget(L, lua_upvalueindex(1)) == LUA_TFUNCTION) {
        const lua_CFunction getter = lua_tocfunction(L, -1);
        lua_settop(L, 1);
        return getter(L);
    }
    lua_pop(L, 1);
    lua_rawget(L, lua_upvalueindex(2));
    return 1;
}

// __newindex: upvalue 1 holds the setters and the refusal marks. A setter runs in this frame
// with the object as argument 1 and the value as argument 2.
int newindex_handler(lua_State* L) {
    lua_settop(L, 3);
    lua_pushvalue(L, 2);
    const int type = lua_rawget(L, lua_upvalueindex(1));
    if (type == LUA_TFUNCTION) {
        const lua_CFunction setter = lua_tocfunction(L, -1);
        lua_pop(L, 1);
        lua_remove(L, 2);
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

} // namespace

void define_usertype(lua_State* L, const usertype_keys& keys, const char* name,
                     lua_CFunction tostring, lua_CFunction pairs) {
    const int metatable = lua_gettop(L);
    lua_pushstring(L, name);
    lua_setfield(L, metatable, "__name");

    new_registry_table(L, keys.getters);
    new_registry_table(L, keys.methods);
    lua_pushcfunction(L, &not_constructible);
    lua_setfield(L, -2, "new");
    lua_pushcclosure(L, &index_handler, 2);
    lua_setfield(L, metatable, "__index");

    new_registry_table(L, keys.setters);
    lua_pushcclosure(L, &newindex_handler, 1);
    lua_setfield(L, metatable, "__newindex");

    if (tostring != nullptr) {
        lua_pushcfunction(L, tostring);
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

void set_entry(lua_State* L, const void* table, const char* name, lua_CFunction fn) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, table);
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

void set_refusal(lua_State* L, const void* table, const char* name, refusal kind) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, table);
    lua_pushinteger(L, kind);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

} // namespace QTX::veltra::lua_bind::detail
