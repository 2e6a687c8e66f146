#pragma once

#include "lua/bind/function.hpp"

#include <algorithm>
#include <concepts>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

// The sequence protocol Lua sees on containers (std::vector, std::array) and on bound types
// that are ranges: 1-based indexing, the length operator, pairs (and so ipairs), and the
// container methods add, insert, erase, clear, find, index_of, get, set, at, size, empty and
// next. Reading an element gives a copy; writing goes into the container itself (into the
// owner's member when the container is a view).
namespace QTX::veltra::lua_bind {

// Reading a random-access range by 1-based position.
template <typename R> struct sequence_ops {
    using element = bare_t<decltype(*std::begin(std::declval<const R&>()))>;

    static lua_Integer size(const R& range) {
        return static_cast<lua_Integer>(std::end(range) - std::begin(range));
    }
    static std::optional<element> get(const R& range, lua_Integer key) {
        if (key < 1 || key > size(range)) {
            return std::nullopt;
        }
        return *(std::begin(range) + (key - 1));
    }
    // Stateless iteration: (range, key) gives the next key and its element, or nil at the end.
    static int next(lua_State* L) {
        lua_settop(L, 2);
        const R* range = object_of<R>(L, 1);
        if (range == nullptr) {
            return finish(L, stash_argument_error(L, 1, name_of<R>()));
        }
        const lua_Integer key = lua_isnil(L, 2) ? 0 : lua_tointeger(L, 2);
        if (key < 0 || key >= size(*range)) {
            lua_pushnil(L);
            return 1;
        }
        lua_pushinteger(L, key + 1);
        lua_replace(L, 2);
        bound<&get, true>(L);
        lua_pushinteger(L, key + 1);
        lua_insert(L, -2);
        return 2;
    }
    static int pairs(lua_State* L) {
        lua_pushcfunction(L, &next);
        lua_pushvalue(L, 1);
        lua_pushnil(L);
        return 3;
    }
};

namespace detail {

[[noreturn]] void throw_out_of_range(lua_Integer key, lua_Integer size);
[[noreturn]] void throw_fixed_size();
[[noreturn]] void throw_no_equality();

} // namespace detail

template <typename C> struct container_ops : sequence_ops<C> {
    using base = sequence_ops<C>;
    using typename base::element;
    static constexpr bool growable = is_vector<C>::value;

    static bool empty(const C& c) { return c.empty(); }
    static auto position(C& c, lua_Integer key) { return c.begin() + (key - 1); }

    static void add(C& c, element value) {
        if constexpr (growable) {
            c.push_back(std::move(value));
        } else {
            detail::throw_fixed_size();
        }
    }
    static void insert(C& c, lua_Integer where, element value) {
        if constexpr (growable) {
            if (where < 1 || where > base::size(c) + 1) {
                detail::throw_out_of_range(where, base::size(c));
            }
            c.insert(position(c, where), std::move(value));
        } else {
            detail::throw_fixed_size();
        }
    }
    static void erase(C& c, lua_Integer where) {
        if constexpr (growable) {
            if (where < 1 || where > base::size(c)) {
                detail::throw_out_of_range(where, base::size(c));
            }
            c.erase(position(c, where));
        } else {
            detail::throw_fixed_size();
        }
    }
    static void clear(C& c) {
        if constexpr (growable) {
            c.clear();
        } else {
            detail::throw_fixed_size();
        }
    }
    // An element in range is replaced, or erased by nil; one past the end appends.
    static void set(C& c, lua_Integer key, std::optional<element> value) {
        const lua_Integer size = base::size(c);
        if (key >= 1 && key <= size) {
            if (value) {
                *position(c, key) = std::move(*value);
            } else {
                erase(c, key);
            }
        } else if (key == size + 1 && growable) {
            if (value) {
                add(c, std::move(*value));
            }
        } else {
            detail::throw_out_of_range(key, size);
        }
    }
    static std::optional<lua_Integer> index_of(const C& c, element value) {
        if constexpr (std::equality_comparable<element>) {
            const auto found = std::find(c.begin(), c.end(), value);
            if (found == c.end()) {
                return std::nullopt;
            }
            return static_cast<lua_Integer>(found - c.begin()) + 1;
        } else {
            detail::throw_no_equality();
        }
    }
    static std::optional<element> find(const C& c, element value) {
        const std::optional<lua_Integer> at = index_of(c, std::move(value));
        if (!at) {
            return std::nullopt;
        }
        return base::get(c, *at);
    }

    static int index(lua_State* L) {
        const int type = lua_type(L, 2);
        lua_settop(L, 2);
        if (type == LUA_TNUMBER) {
            int whole = 0;
            lua_tointegerx(L, 2, &whole);
            if (whole == 0) {
                lua_pushnil(L);
                return 1;
            }
            return bound<&base::get, true>(L);
        }
        lua_rawget(L, lua_upvalueindex(2));
        return 1;
    }
    static int newindex(lua_State* L) {
        int whole = 0;
        if (lua_type(L, 2) == LUA_TNUMBER) {
            lua_tointegerx(L, 2, &whole);
        }
        if (whole == 0) {
            return raise_literal(L, texts::container_key);
        }
        lua_settop(L, 3);
        return bound<&set, true>(L);
    }

    // Completes C's freshly made metatable (on top of the stack).
    static void describe(lua_State* L) {
        type_key<C>::name.store("container");
        static constexpr luaL_Reg methods[] = {
            {"add", &bound<&add, true>},
            {"insert", &bound<&insert, true>},
            {"erase", &bound<&erase, true>},
            {"clear", &bound<&clear, true>},
            {"find", &bound<&find, true>},
            {"index_of", &bound<&index_of, true>},
            {"get", &bound<&base::get, true>},
            {"set", &bound<&set, true>},
            {"at", &bound<&base::get, true>},
            {"size", &bound<&base::size, true>},
            {"empty", &bound<&empty, true>},
            {"next", &base::next},
            {nullptr, nullptr},
        };
        // Every closure carries the metatable as upvalue 1 (the object check compares with it).
        const int metatable = lua_gettop(L);
        lua_createtable(L, 0, 12);
        lua_pushvalue(L, metatable);
        luaL_setfuncs(L, methods, 1);
        const int method_table = lua_gettop(L);
        lua_pushvalue(L, metatable);
        lua_pushvalue(L, method_table);
        lua_pushcclosure(L, &index, 2);
        lua_setfield(L, metatable, "__index");
        lua_pushvalue(L, metatable);
        lua_pushcclosure(L, &newindex, 1);
        lua_setfield(L, metatable, "__newindex");
        lua_pushvalue(L, metatable);
        lua_pushcclosure(L, (&bound<&base::size, true>), 1);
        lua_setfield(L, metatable, "__len");
        lua_pushcfunction(L, &base::pairs);
        lua_setfield(L, metatable, "__pairs");
        lua_settop(L, metatable);
    }
};

} // namespace QTX::veltra::lua_bind
