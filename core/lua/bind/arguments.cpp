#include "lua/bind/arguments.hpp"

#include <cstdio>

namespace QTX::veltra::lua_bind::detail {

int stash_element_error(lua_State* L, int idx, lua_Integer element, const char* expected) noexcept {
    char position[16];
    std::snprintf(position, sizeof position, "%d", idx);
    char number[32];
    std::snprintf(number, sizeof number, LUA_INTEGER_FMT, element);
    return stash_error({"bad argument #", position, " (table of ", expected, " expected, element ",
                        number, " is ", luaL_typename(L, -1), ")"});
}

} // namespace QTX::veltra::lua_bind::detail
