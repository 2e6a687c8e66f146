#pragma once

#include "foundation/json.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace QTX::veltra {

// A list of values as a script receives it from a manager command; named after its item type
// (T::LuaType followed by "_list").
template <typename T> struct lua_usertype_list {
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;

    static std::string lua_type() { return std::string(T::LuaType) + "_list"; }

    // A copy of the elements.
    std::vector<T> list() const { return items; }
    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }

    std::vector<T> items;
};

// The list document: "type" and the items one a line, each on one line of its own; the location
// and ractor files are written in this form.
template <typename T>
std::ostream& operator<<(std::ostream& stream, const lua_usertype_list<T>& list) {
    constexpr std::uint64_t list_depth = 1;
    constexpr std::uint64_t items_depth = 2;
    format::json_scope_object object(list_depth);
    format::write_member(object, "type", lua_usertype_list<T>::lua_type());
    format::json_scope_array items(items_depth);
    format::append(items, list.items.begin(), list.items.end());
    format::write_member(object, "items", items);
    return stream << object;
}

} // namespace QTX::veltra
