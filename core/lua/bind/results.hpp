#pragma once

#include "lua/bind/call.hpp"
#include "lua/bind/object.hpp"
#include "lua/bind/traits.hpp"

#include <new>
#include <utility>

// How the result of a bound C++ function reaches Lua. `prepare` runs before the call and makes
// what may fail to allocate (it may raise); it pushes `slots` values. `deliver` runs the
// producer and puts the result in place with calls that never raise; results that use prepared
// slots first reset the stack to `top` (the top after prepare; a bound function that ran Lua
// may have left values above it). It returns the count of results on the stack or
// push_stashed_text.
//   bool, integers (64-bit whole), floating point: Lua booleans and numbers;
//   std::string, std::string_view, const char*: Lua strings (a null char pointer gives nil);
//   a bound type or container by value or reference: a new Lua-owned copy;
//   std::unique_ptr<T>: Lua takes the object over; a null pointer gives nil;
//   T*: a non-owning reference; a null pointer gives nil;
//   std::optional<X>: X, or nil when empty;
//   view<M>: the member itself, keeping the getter's object (argument 1) alive.
namespace QTX::veltra::lua_bind {

template <typename B> struct result_of;

template <> struct result_of<void> {
    static constexpr int slots = 0;
    static void prepare(lua_State*) {}
    template <typename Produce> static int deliver(lua_State*, int, Produce&& produce) {
        produce();
        return 0;
    }
};

template <typename B>
requires std::is_arithmetic_v<B>
struct result_of<B> {
    static constexpr int slots = 0;
    static void prepare(lua_State*) {}
    template <typename Produce> static int deliver(lua_State* L, int, Produce&& produce) {
        const B value = produce();
        if constexpr (std::is_same_v<B, bool>) {
            lua_pushboolean(L, value ? 1 : 0);
        } else if constexpr (std::is_integral_v<B>) {
            lua_pushinteger(L, static_cast<lua_Integer>(value));
        } else {
            lua_pushnumber(L, static_cast<lua_Number>(value));
        }
        return 1;
    }
};

template <typename B>
requires is_text_v<B>
struct result_of<B> {
    static constexpr int slots = 0;
    static void prepare(lua_State*) {}
    template <typename Produce> static int deliver(lua_State* L, int, Produce&& produce) {
        decltype(auto) value = produce();
        call_scratch& s = scratch();
        if constexpr (std::is_same_v<B, const char*>) {
            if (value == nullptr) {
                lua_pushnil(L);
                return 1;
            }
            s.text.assign(value);
        } else if constexpr (std::is_same_v<B, std::string>) {
            s.text = static_cast<decltype(value)&&>(value);
        } else {
            s.text.assign(value);
        }
        s.literal = nullptr;
        return push_stashed_text;
    }
};

namespace detail {

// Fills the header of the prepared userdata (at top - 1) and gives it its metatable (at top).
inline void seal(lua_State* L, void* object, holding kind) {
    auto* h = static_cast<header*>(lua_touserdata(L, -2));
    h->object = object;
    h->kind = kind;
    lua_setmetatable(L, -2);
}

template <typename T> void prepare_reference(lua_State* L, int uservalues) {
    new_userdata(L, 0, alignof(header), uservalues);
    push_metatable<T>(L);
}

} // namespace detail

template <typename B>
requires lua_object<B>
struct result_of<B> {
    static constexpr int slots = 2;
    static void prepare(lua_State* L) {
        new_userdata(L, sizeof(B), alignof(B), 0);
        push_metatable<B>(L);
    }
    template <typename Produce> static int deliver(lua_State* L, int top, Produce&& produce) {
        auto* h = static_cast<header*>(lua_touserdata(L, top - 1));
        // Constructed in place from the producer's result: no object outside Lua's memory.
        B* object = ::new (h->object) B(produce());
        lua_settop(L, top);
        detail::seal(L, object, holding::value);
        return 1;
    }
};

template <typename T> struct result_of<std::unique_ptr<T>> {
    static constexpr int slots = 2;
    static void prepare(lua_State* L) { detail::prepare_reference<T>(L, 0); }
    template <typename Produce> static int deliver(lua_State* L, int top, Produce&& produce) {
        std::unique_ptr<T> owned = produce();
        lua_settop(L, top);
        if (!owned) {
            lua_settop(L, top - slots);
            lua_pushnil(L);
            return 1;
        }
        detail::seal(L, owned.release(), holding::owned);
        return 1;
    }
};

template <typename T>
requires lua_object<std::remove_cv_t<T>>
struct result_of<T*> {
    using object = std::remove_cv_t<T>;
    static constexpr int slots = 2;
    static void prepare(lua_State* L) { detail::prepare_reference<object>(L, 0); }
    template <typename Produce> static int deliver(lua_State* L, int top, Produce&& produce) {
        T* pointer = produce();
        lua_settop(L, top);
        if (pointer == nullptr) {
            lua_settop(L, top - slots);
            lua_pushnil(L);
            return 1;
        }
        detail::seal(L, const_cast<object*>(pointer), holding::borrowed);
        return 1;
    }
};

template <typename M> struct result_of<view<M>> {
    static constexpr int slots = 2;
    static void prepare(lua_State* L) { detail::prepare_reference<M>(L, 1); }
    template <typename Produce> static int deliver(lua_State* L, int top, Produce&& produce) {
        const view<M> member = produce();
        lua_settop(L, top);
        detail::seal(L, member.target, holding::view);
        lua_pushvalue(L, 1);
        lua_setiuservalue(L, -2, 1);
        return 1;
    }
};

template <typename X> struct result_of<std::optional<X>> {
    using inner = result_of<bare_t<X>>;
    static constexpr int slots = inner::slots;
    static void prepare(lua_State* L) { inner::prepare(L); }
    template <typename Produce> static int deliver(lua_State* L, int top, Produce&& produce) {
        std::optional<X> value = produce();
        if (!value) {
            lua_settop(L, top - slots);
            lua_pushnil(L);
            return 1;
        }
        return inner::deliver(L, top, [&]() -> X&& { return std::move(*value); });
    }
};

template <typename R> using result = result_of<bare_t<R>>;

} // namespace QTX::veltra::lua_bind
