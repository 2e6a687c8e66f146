/*
 * Builds the message for a table element that fails conversion while a vector argument loads, and
 * leaves it in the call scratch.
 */
#include "lua/bind/arguments.hpp"

#include <cstdio>

namespace QTX::veltra::lua_bind::detail {

int stash_element_error(lua_State* L, int position, lua_Integer element,
                        const char* expected) noexcept {
    char argument[16];
    std::snprintf(argument, sizeof argument, "%d", position);
    char number[32];
    std::snprintf(number, sizeof number, LUA_INTEGER_FMT, element);
    // The vector loader calls this before popping, so index -1 is still the rejected element.
    return stash_error({"bad argument #", argument, " (table of ", expected, " expected, element ",
                        number, " is ", luaL_typename(L, -1), ")"});
}

} // namespace QTX::veltra::lua_bind::detail
