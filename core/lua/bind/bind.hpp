#pragma once

// The binding layer between Lua 5.4 (built as C: an error is a longjmp) and C++ types. Include
// this header, not its parts.
#include "lua/bind/call.hpp"
#include "lua/bind/container.hpp"
#include "lua/bind/function.hpp"
#include "lua/bind/object.hpp"
#include "lua/bind/texts.hpp"
#include "lua/bind/usertype.hpp"

namespace QTX::veltra::lua_bind {

template <typename T> void describe_type(lua_State* L) {
    if constexpr (is_container_v<T>) {
        container_ops<T>::describe(L);
    }
}

} // namespace QTX::veltra::lua_bind
