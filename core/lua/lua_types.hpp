#pragma once

struct lua_State;

namespace QTX::veltra {

// The Lua interface of the value types: their usertypes with read-only properties (the
// configuration node's settable ones aside), the seven list usertypes and the global
// copy_usertype. Registered once per interpreter as the last step of its construction; the
// manager registers its own usertype when it builds its interpreter. Lua constructs none of them.
class lua_types {
public:
    // Runs where Lua may raise (the interpreter calls it under a protected call).
    static void bind(lua_State* L);
    static void bind_copy(lua_State* L);
    template <typename T> static void bind_usertype(lua_State* L);
    static void bind_usertype_list(lua_State* L);
    template <typename T> static void bind_list(lua_State* L);

    // A copy of the value (for a node handle a second handle on the same node), or the type's
    // default value for null: a private node, the default version record, or zeros and empties.
    template <typename T> static T copy_usertype(const T* value) {
        return value != nullptr ? *value : T{};
    }
};

} // namespace QTX::veltra
