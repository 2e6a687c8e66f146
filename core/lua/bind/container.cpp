/*
 * Throws the container methods' errors as C++ exceptions, which the invoke step catches and
 * stashes for Lua.
 */
#include "lua/bind/container.hpp"

namespace QTX::veltra::lua_bind::detail {

void throw_out_of_range(lua_Integer key, lua_Integer size) {
    // Both numbers are as Lua sees them: inserting at 5 into 3 elements reports index 5 and 3
    // elements.
    throw std::out_of_range("index " + std::to_string(key) +
                            " is out of range for a container of " + std::to_string(size) +
                            " elements");
}

void throw_fixed_size() {
    throw std::logic_error(texts::container_fixed_size);
}

void throw_no_equality() {
    throw std::logic_error(texts::container_no_equality);
}

} // namespace QTX::veltra::lua_bind::detail
