#pragma once

#include "lua/bind/arguments.hpp"
#include "lua/bind/results.hpp"
#include "lua/bind/texts.hpp"

#include <exception>
#include <tuple>
#include <utility>

// Bound C++ functions as Lua C functions. `bound<F>` turns a function pointer or member
// function pointer known at compile time into a lua_CFunction with no upvalues; with Method
// set, a free function's first parameter is the object the method is called on. The object a
// method is called on must be argument 1 and of the bound type (a call with '.' instead of ':'
// raises an error before anything runs).
namespace QTX::veltra::lua_bind {

template <typename F> struct signature;

template <typename R, typename... A> struct signature<R (*)(A...)> {
    using result = R;
    using self = void;
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct signature<R (*)(A...) noexcept> : signature<R (*)(A...)> {};

template <typename R, typename C, typename... A> struct signature<R (C::*)(A...)> {
    using result = R;
    using self = C;
    using args = std::tuple<A...>;
};
template <typename R, typename C, typename... A>
struct signature<R (C::*)(A...) const> : signature<R (C::*)(A...)> {};
template <typename R, typename C, typename... A>
struct signature<R (C::*)(A...) noexcept> : signature<R (C::*)(A...)> {};
template <typename R, typename C, typename... A>
struct signature<R (C::*)(A...) const noexcept> : signature<R (C::*)(A...)> {};

namespace detail {

// Where a call finds its object and parameters: a member function's object is argument 1; a
// free function bound as a method takes argument 1 as its first parameter; any other free
// function reads its parameters from argument 1 on.
template <typename Sig, bool Method, bool Member = !std::is_void_v<typename Sig::self>>
struct call_parts {
    using self = typename Sig::self;
    using args = typename Sig::args;
    static constexpr bool member_function = true;
    static constexpr bool has_self = true;
};
template <typename Sig> struct call_parts<Sig, true, false> {
    template <typename Tuple> struct split;
    template <typename H, typename... T> struct split<std::tuple<H, T...>> {
        using head = bare_t<H>;
        using tail = std::tuple<T...>;
    };
    using self = typename split<typename Sig::args>::head;
    using args = typename split<typename Sig::args>::tail;
    static constexpr bool member_function = false;
    static constexpr bool has_self = true;
};
template <typename Sig> struct call_parts<Sig, false, false> {
    using self = void;
    using args = typename Sig::args;
    static constexpr bool member_function = false;
    static constexpr bool has_self = false;
};

template <auto F, bool Method> struct call_shape : call_parts<signature<decltype(F)>, Method> {
    using parts = call_parts<signature<decltype(F)>, Method>;
    using result = typename signature<decltype(F)>::result;
    static constexpr int first = parts::has_self ? 2 : 1;
    static constexpr std::size_t arity = std::tuple_size_v<typename parts::args>;
};

template <typename Tuple> struct holders;
template <typename... A> struct holders<std::tuple<A...>> {
    using type = std::tuple<argument<bare_t<A>>...>;
};

template <auto F, bool Method, std::size_t... I>
int invoke_with(lua_State* L, int given, int top, std::index_sequence<I...>) {
    using shape = call_shape<F, Method>;
    using args = typename shape::args;
    using R = typename shape::result;
    typename holders<args>::type held;
    [[maybe_unused]] typename shape::self* self = nullptr;
    if constexpr (shape::has_self) {
        header* h = given >= 1 ? self_header(L, key_of<typename shape::self>()) : nullptr;
        self = h != nullptr ? static_cast<typename shape::self*>(h->object) : nullptr;
        if (self == nullptr) {
            return stash_argument_error(L, argument_index(1, given), 1,
                                        name_of<typename shape::self>());
        }
    }
    if (!(std::get<I>(held).load(L, argument_index(shape::first + static_cast<int>(I), given),
                                 shape::first + static_cast<int>(I)) &&
          ...)) {
        return raise_stashed_error;
    }
    return result<R>::deliver(L, top, [&]() -> R {
        if constexpr (shape::member_function) {
            return (self->*F)(std::get<I>(held).template pass<std::tuple_element_t<I, args>>()...);
        } else if constexpr (shape::has_self) {
            return F(*self, std::get<I>(held).template pass<std::tuple_element_t<I, args>>()...);
        } else {
            return F(std::get<I>(held).template pass<std::tuple_element_t<I, args>>()...);
        }
    });
}

// The invoke step: every C++ object of the call lives and dies here, and nothing here raises.
template <auto F, bool Method> int invoke(lua_State* L, int given, int top) noexcept {
    using shape = call_shape<F, Method>;
    try {
        return invoke_with<F, Method>(L, given, top, std::make_index_sequence<shape::arity>{});
    } catch (const std::exception& e) {
        return stash_error(e.what());
    } catch (...) {
        return stash_error_literal(texts::unknown_exception);
    }
}

template <auto F, bool Method, std::size_t... I>
bool accepts_with(lua_State* L, std::index_sequence<I...>) {
    using shape = call_shape<F, Method>;
    using args = typename shape::args;
    if (lua_gettop(L) != shape::first - 1 + static_cast<int>(shape::arity)) {
        return false;
    }
    if constexpr (shape::has_self) {
        const header* h = self_header(L, key_of<typename shape::self>());
        if (h == nullptr || h->object == nullptr) {
            return false;
        }
    }
    return (argument<bare_t<std::tuple_element_t<I, args>>>::accepts(L, shape::first +
                                                                            static_cast<int>(I)) &&
            ...);
}

} // namespace detail

// Where a bound function is stored to be run in place by a handler (a light userdata pointing
// at it): getters and setters run in the frame of __index and __newindex.
template <lua_CFunction F> inline constexpr lua_CFunction function_slot = F;

// The Lua C function for F. Its own frame holds nothing with a destructor, so the error it
// raises in the finish step unwinds no C++ object. The result's slots go above the caller's
// arguments, so the arguments are read as the caller gave them: no further.
template <auto F, bool Method = false> int bound(lua_State* L) {
    using R = typename detail::call_shape<F, Method>::result;
    const int given = lua_gettop(L);
    result<R>::prepare(L);
    return finish(L, detail::invoke<F, Method>(L, given, given + result<R>::slots));
}

// True when the arguments on the stack match F strictly: their count and every type.
template <auto F, bool Method = false> bool accepts(lua_State* L) {
    using shape = detail::call_shape<F, Method>;
    return detail::accepts_with<F, Method>(L, std::make_index_sequence<shape::arity>{});
}

// One Lua function over several C++ functions: the first whose parameters accept the
// arguments is called; none raises the no-matching-function error.
template <auto... Fs> int bound_overloads(lua_State* L) {
    static constexpr lua_CFunction candidates[] = {&bound<Fs>...};
    const bool matches[] = {accepts<Fs>(L)...};
    for (std::size_t i = 0; i < sizeof...(Fs); ++i) {
        if (matches[i]) {
            return candidates[i](L);
        }
    }
    return raise_literal(L, texts::no_matching_function);
}

// Sets a global function (call where Lua may raise, e.g. under call_protected).
template <auto F> void set_function(lua_State* L, const char* name) {
    lua_pushcfunction(L, &bound<F>);
    lua_setglobal(L, name);
}

template <auto... Fs> void set_overloads(lua_State* L, const char* name) {
    lua_pushcfunction(L, &bound_overloads<Fs...>);
    lua_setglobal(L, name);
}

} // namespace QTX::veltra::lua_bind
