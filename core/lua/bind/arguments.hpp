#pragma once

#include "lua/bind/call.hpp"
#include "lua/bind/object.hpp"
#include "lua/bind/traits.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

// Conversions from Lua values to the parameters of bound C++ functions. A holder keeps what
// the conversion made until the call returns. `load` converts without type checks where a
// plain value is expected (a string takes the text of a number and anything else gives "", a
// number takes a numeric string and anything else gives 0, a boolean takes Lua truth) and
// fails, with the message stashed, only where an object is expected; `position` is the
// argument's place in the call, which messages name (the index may be absent_index). `accepts`
// is the strict check that chooses among overloads.
namespace QTX::veltra::lua_bind {

template <typename B> struct argument;

namespace detail {

template <typename I> I integral_from(lua_State* L, int idx) {
    int whole = 0;
    const lua_Integer integer = lua_tointegerx(L, idx, &whole);
    if (whole != 0) {
        // 64-bit values pass whole (an unsigned one as its two's complement bits), as do a
        // narrower type's values and, for an unsigned one, its signed counterpart's. Beyond that
        // an integer clamps as a number does: wrapped, 2^32 + 1 would reach an int as 1.
        if constexpr (sizeof(I) < sizeof(lua_Integer)) {
            using low = std::make_signed_t<I>;
            if (integer < static_cast<lua_Integer>(std::numeric_limits<low>::min())) {
                return std::numeric_limits<I>::min();
            }
            if (integer > static_cast<lua_Integer>(std::numeric_limits<I>::max())) {
                return std::numeric_limits<I>::max();
            }
        }
        return static_cast<I>(integer);
    }
    int numeric = 0;
    const lua_Number number = lua_tonumberx(L, idx, &numeric);
    if (numeric == 0 || std::isnan(number)) {
        return 0;
    }
    const lua_Number rounded = std::round(number);
    if (rounded <= static_cast<lua_Number>(std::numeric_limits<I>::min())) {
        return std::numeric_limits<I>::min();
    }
    if (rounded >= static_cast<lua_Number>(std::numeric_limits<I>::max())) {
        return std::numeric_limits<I>::max();
    }
    return static_cast<I>(rounded);
}

// The name of what a parameter of type B expects, for messages.
template <typename B> const char* expected_name() {
    if constexpr (std::is_same_v<B, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<B>) {
        return "number";
    } else if constexpr (is_text_v<B>) {
        return "string";
    } else if constexpr (std::is_pointer_v<B>) {
        return name_of<std::remove_cv_t<std::remove_pointer_t<B>>>();
    } else {
        return name_of<B>();
    }
}

int stash_element_error(lua_State* L, int position, lua_Integer element,
                        const char* expected) noexcept;

// Hands a holder's value to a parameter declared as P: references bind to it, by-value
// parameters take it over.
template <typename P, typename V> decltype(auto) pass_value(V& value) {
    return static_cast<P&&>(value);
}

} // namespace detail

template <> struct argument<bool> {
    bool value = false;
    static bool accepts(lua_State* L, int idx) { return lua_isboolean(L, idx); }
    bool load(lua_State* L, int idx, int /*position*/) {
        value = lua_toboolean(L, idx) != 0;
        return true;
    }
    template <typename P> decltype(auto) pass() { return detail::pass_value<P>(value); }
};

template <typename B>
requires(std::is_integral_v<B> && !std::is_same_v<B, bool>) struct argument<B> {
    B value = 0;
    static bool accepts(lua_State* L, int idx) { return lua_type(L, idx) == LUA_TNUMBER; }
    bool load(lua_State* L, int idx, int /*position*/) {
        value = detail::integral_from<B>(L, idx);
        return true;
    }
    template <typename P> decltype(auto) pass() { return detail::pass_value<P>(value); }
};

template <typename B>
requires std::is_floating_point_v<B>
struct argument<B> {
    B value = 0;
    static bool accepts(lua_State* L, int idx) { return lua_type(L, idx) == LUA_TNUMBER; }
    bool load(lua_State* L, int idx, int /*position*/) {
        int numeric = 0;
        const lua_Number number = lua_tonumberx(L, idx, &numeric);
        value = numeric != 0 ? static_cast<B>(number) : B{0};
        return true;
    }
    template <typename P> decltype(auto) pass() { return detail::pass_value<P>(value); }
};

// A number a command checks against its range itself: what is neither a number nor text Lua
// reads as one (nil, an absent argument, a boolean, a table, "nan") arrives as NaN, which fails
// every range, where the plain conversion would hand on a 0 that may well lie inside it.
struct checked_number {
    double value = std::numeric_limits<double>::quiet_NaN();
};

template <> struct argument<checked_number> {
    checked_number value;
    static bool accepts(lua_State* L, int idx) { return lua_type(L, idx) == LUA_TNUMBER; }
    bool load(lua_State* L, int idx, int /*position*/) {
        int numeric = 0;
        const lua_Number number = lua_tonumberx(L, idx, &numeric);
        value.value =
            numeric != 0 ? static_cast<double>(number) : std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    template <typename P> decltype(auto) pass() { return detail::pass_value<P>(value); }
};

template <> struct argument<std::string_view> {
    std::string_view value;
    char number[number_text_size] = {};
    static bool accepts(lua_State* L, int idx) { return lua_type(L, idx) == LUA_TSTRING; }
    bool load(lua_State* L, int idx, int /*position*/) {
        const int type = lua_type(L, idx);
        if (type == LUA_TSTRING) {
            // The string stays on the caller's stack for the whole call.
            std::size_t size = 0;
            const char* text = lua_tolstring(L, idx, &size);
            value = std::string_view(text, size);
        } else if (type == LUA_TNUMBER) {
            value = std::string_view(number, number_text(L, idx, number));
        } else {
            value = {};
        }
        return true;
    }
    template <typename P> decltype(auto) pass() { return detail::pass_value<P>(value); }
};

template <> struct argument<std::string> {
    std::string value;
    static bool accepts(lua_State* L, int idx) { return lua_type(L, idx) == LUA_TSTRING; }
    bool load(lua_State* L, int idx, int position) {
        argument<std::string_view> text;
        text.load(L, idx, position);
        value.assign(text.value);
        return true;
    }
    template <typename P> decltype(auto) pass() { return detail::pass_value<P>(value); }
};

// A pointer to a bound type: nil gives a null pointer.
template <typename T>
requires lua_object<std::remove_cv_t<T>>
struct argument<T*> {
    using object = std::remove_cv_t<T>;
    T* value = nullptr;
    static bool accepts(lua_State* L, int idx) {
        return lua_isnoneornil(L, idx) || object_of<object>(L, idx) != nullptr;
    }
    bool load(lua_State* L, int idx, int position) {
        if (lua_isnoneornil(L, idx)) {
            value = nullptr;
            return true;
        }
        value = object_of<object>(L, idx);
        if (value == nullptr) {
            stash_argument_error(L, idx, position, name_of<object>());
            return false;
        }
        return true;
    }
    template <typename P> P pass() { return value; }
};

// A bound type (or a fixed-size array) by reference or by value: the object Lua holds.
template <typename B>
requires(lua_object<B> && !is_vector<B>::value) struct argument<B> {
    B* value = nullptr;
    static bool accepts(lua_State* L, int idx) { return object_of<B>(L, idx) != nullptr; }
    bool load(lua_State* L, int idx, int position) {
        value = object_of<B>(L, idx);
        if (value == nullptr) {
            stash_argument_error(L, idx, position, name_of<B>());
            return false;
        }
        return true;
    }
    template <typename P> decltype(auto) pass() {
        static_assert(!std::is_rvalue_reference_v<P>, "an object Lua holds cannot be moved from");
        if constexpr (std::is_lvalue_reference_v<P>) {
            return static_cast<P>(*value);
        } else {
            // A by-value parameter gets its own copy.
            return static_cast<const B&>(*value);
        }
    }
};

// A vector: from a container of the same type (copied) or from a Lua sequence whose values all
// convert strictly to the element type.
template <typename E, typename A> struct argument<std::vector<E, A>> {
    using vector = std::vector<E, A>;
    vector value;
    static bool accepts(lua_State* L, int idx) {
        return lua_type(L, idx) == LUA_TTABLE || object_of<vector>(L, idx) != nullptr;
    }
    bool load(lua_State* L, int idx, int position) {
        if (const vector* other = object_of<vector>(L, idx)) {
            value = *other;
            return true;
        }
        if (lua_type(L, idx) != LUA_TTABLE) {
            stash_argument_error(L, idx, position, "table or container");
            return false;
        }
        const auto count = static_cast<lua_Integer>(lua_rawlen(L, idx));
        value.clear();
        for (lua_Integer i = 1; i <= count; ++i) {
            lua_rawgeti(L, idx, i);
            argument<E> element;
            const bool converted = argument<E>::accepts(L, -1) && element.load(L, -1, position);
            if (!converted) {
                detail::stash_element_error(L, position, i, detail::expected_name<E>());
                lua_pop(L, 1);
                return false;
            }
            value.push_back(element.template pass<E>());
            lua_pop(L, 1);
        }
        return true;
    }
    template <typename P> decltype(auto) pass() { return detail::pass_value<P>(value); }
};

// nil (or nothing) gives an empty optional.
template <typename E> struct argument<std::optional<E>> {
    static_assert(!std::is_same_v<E, std::string_view>, "a view would outlive its text");
    std::optional<E> value;
    static bool accepts(lua_State* L, int idx) {
        return lua_isnoneornil(L, idx) || argument<E>::accepts(L, idx);
    }
    bool load(lua_State* L, int idx, int position) {
        if (lua_isnoneornil(L, idx)) {
            value.reset();
            return true;
        }
        argument<E> inner;
        if (!inner.load(L, idx, position)) {
            return false;
        }
        value.emplace(inner.template pass<E>());
        return true;
    }
    template <typename P> decltype(auto) pass() { return detail::pass_value<P>(value); }
};

} // namespace QTX::veltra::lua_bind
