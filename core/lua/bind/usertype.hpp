#pragma once

#include "lua/bind/container.hpp"

#include <ostream>
#include <sstream>
#include <string>

// Registration of a C++ type as a Lua usertype: one metatable per type, properties looked up
// before methods by __index, setters (or the fixed refusals) in __newindex, __tostring through
// the type's stream printer, pairs for types that are ranges, and a global table named after
// the type whose `new` (like the method `new`) raises the non-constructible error. Lua cannot
// construct these types: values come from bound functions.
namespace QTX::veltra::lua_bind {

template <typename T>
concept stream_printable = requires(std::ostream& out, const T& value) {
    out << value;
};

template <typename T>
concept random_access_range = requires(const T& range) {
    std::begin(range);
    std::end(range) - std::begin(range);
};

namespace detail {

template <typename M> struct member_pointer;
template <typename C, typename V> struct member_pointer<V C::*> {
    using owner = C;
    using type = V;
};
template <auto M> using owner_t = typename member_pointer<decltype(M)>::owner;
template <auto M> using member_t = typename member_pointer<decltype(M)>::type;

template <auto M> const member_t<M>& member_get(const owner_t<M>& self) {
    return self.*M;
}
template <auto M> view<member_t<M>> member_view(owner_t<M>& self) {
    return {&(self.*M)};
}
template <auto M> void member_set(owner_t<M>& self, member_t<M> value) {
    self.*M = std::move(value);
}

template <typename T> std::string print_text(const T& self) {
    std::ostringstream out;
    out << self;
    return std::move(out).str();
}

// What __newindex answers for a key that has no setter.
enum refusal : lua_Integer { readonly_variable = 1, readonly_property = 2 };

struct usertype_keys {
    const void* metatable;
    const void* index;
    const void* setters;
};

// The type-independent part of a registration; T's metatable is on top of the stack and stays.
void define_usertype(lua_State* L, const usertype_keys& keys, const char* name,
                     lua_CFunction tostring, lua_CFunction pairs);
// A getter or setter, run in place by __index or __newindex.
void set_slot(lua_State* L, const void* table, const char* name, const lua_CFunction* slot);
void set_refusal(lua_State* L, const void* table, const char* name, refusal kind);
// A method: a closure over the type's metatable, which its object check compares with.
void set_method(lua_State* L, const usertype_keys& keys, const char* name, lua_CFunction fn);

} // namespace detail

// Builds the usertype in the constructor and adds its entries call by call; a name is either a
// property or a method. Call where Lua may raise (under call_protected); holds nothing that needs
// destroying. The name must outlive the program (a literal or a type's static name).
template <typename T> class usertype {
public:
    usertype(lua_State* L, const char* name) : L_(L) {
        type_key<T>::name.store(name);
        push_metatable<T>(L);
        lua_CFunction tostring = nullptr;
        if constexpr (stream_printable<T>) {
            tostring = &bound<&detail::print_text<T>, true>;
        }
        lua_CFunction pairs = nullptr;
        if constexpr (random_access_range<T>) {
            pairs = &sequence_ops<T>::pairs;
        }
        detail::define_usertype(L, keys(), name, tostring, pairs);
        lua_pop(L, 1);
    }

    // A data member, copied out on reading; writing raises the read-only variable error.
    template <auto M> usertype& readonly(const char* name) {
        static_assert(std::is_same_v<detail::owner_t<M>, T>, "a member of this type");
        getter<&bound<&detail::member_get<M>, true>>(name);
        detail::set_refusal(L_, keys().setters, name, detail::readonly_variable);
        return *this;
    }
    // A data member, copied out on reading and replaced on writing.
    template <auto M> usertype& readwrite(const char* name) {
        static_assert(std::is_same_v<detail::owner_t<M>, T>, "a member of this type");
        getter<&bound<&detail::member_get<M>, true>>(name);
        setter<&bound<&detail::member_set<M>, true>>(name);
        return *this;
    }
    // A data member reached in place (a view that keeps the object alive); writing replaces it.
    template <auto M> usertype& view(const char* name) {
        static_assert(std::is_same_v<detail::owner_t<M>, T>, "a member of this type");
        getter<&bound<&detail::member_view<M>, true>>(name);
        setter<&bound<&detail::member_set<M>, true>>(name);
        return *this;
    }
    // A getter; writing raises the read-only property error.
    template <auto Get> usertype& property(const char* name) {
        check_self<Get>();
        getter<&bound<Get, true>>(name);
        detail::set_refusal(L_, keys().setters, name, detail::readonly_property);
        return *this;
    }
    template <auto Get, auto Set> usertype& property(const char* name) {
        check_self<Get>();
        check_self<Set>();
        getter<&bound<Get, true>>(name);
        setter<&bound<Set, true>>(name);
        return *this;
    }
    template <auto F> usertype& method(const char* name) {
        check_self<F>();
        detail::set_method(L_, keys(), name, &bound<F, true>);
        return *this;
    }

private:
    static detail::usertype_keys keys() {
        return {key_of<T>(), &type_key<T>::index, &type_key<T>::setters};
    }
    // The object check compares with T's metatable: the bound function must take a T.
    template <auto F> static void check_self() {
        static_assert(std::is_same_v<typename detail::call_shape<F, true>::self, T>,
                      "a function of this type (its first parameter or its class)");
    }
    template <lua_CFunction F> void getter(const char* name) {
        detail::set_slot(L_, keys().index, name, &function_slot<F>);
    }
    template <lua_CFunction F> void setter(const char* name) {
        detail::set_slot(L_, keys().setters, name, &function_slot<F>);
    }

    lua_State* L_;
};

} // namespace QTX::veltra::lua_bind
