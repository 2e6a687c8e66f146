#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace QTX::veltra::lua_bind {

template <typename T> using bare_t = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T> struct is_vector : std::false_type {};
template <typename E, typename A> struct is_vector<std::vector<E, A>> : std::true_type {};

template <typename T> struct is_fixed_array : std::false_type {};
template <typename E, std::size_t N> struct is_fixed_array<std::array<E, N>> : std::true_type {};

template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};

template <typename T> struct is_unique_ptr : std::false_type {};
template <typename T> struct is_unique_ptr<std::unique_ptr<T>> : std::true_type {};

// A view onto a member of the object a getter was called on: Lua reaches the member itself,
// and the view keeps that object alive.
template <typename M> struct view { M* target; };
template <typename T> struct is_view : std::false_type {};
template <typename M> struct is_view<view<M>> : std::true_type {};

// Containers with the sequence protocol (1-based index, length, pairs, container methods).
template <typename T>
inline constexpr bool is_container_v = is_vector<T>::value || is_fixed_array<T>::value;

template <typename T>
inline constexpr bool is_text_v =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*>;

// A class that Lua holds as a userdata of its own metatable (bound types and containers).
template <typename T>
concept lua_object = std::is_class_v<T> && !is_text_v<T> && !is_optional<T>::value &&
                     !is_unique_ptr<T>::value && !is_view<T>::value;

} // namespace QTX::veltra::lua_bind
