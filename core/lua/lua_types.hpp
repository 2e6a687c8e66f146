#pragma once

struct lua_State;

namespace QTX::veltra {

// The whole Lua interface of the system (usertypes, lists, global functions), registered once
// per interpreter as the last step of its construction.
class lua_types {
public:
    // Runs where Lua may raise (the interpreter calls it under a protected call).
    static void bind(lua_State* L);
};

} // namespace QTX::veltra
