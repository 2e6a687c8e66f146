#pragma once

// Error texts that scripts and their callers match on; they are part of the scripting interface
// and must not change.
namespace QTX::veltra::lua_bind::texts {

inline constexpr const char* readonly_variable = "sol: cannot write to a sol::readonly variable";
inline constexpr const char* readonly_property = "sol: cannot write to a readonly property";
inline constexpr const char* no_new_index =
    "sol: cannot set (new_index) into this object: no defined new_index operation on usertype";
inline constexpr const char* not_constructible =
    "sol: cannot call this constructor (tagged as non-constructible)";
inline constexpr const char* no_matching_function =
    "sol: no matching function call takes this number of arguments and the specified types";
// The message of a bound call that threw something not derived from std::exception.
inline constexpr const char* unknown_exception = "caught (...) exception";
// Stands for an error value that is not a string, ahead of the traceback.
inline constexpr const char* unknown_error =
    "An unknown error has triggered the default error handler";

// Texts of this layer's own (no script relies on their wording).
inline constexpr const char* out_of_memory = "not enough memory";
inline constexpr const char* container_key = "container index must be an integer";
inline constexpr const char* container_fixed_size = "a fixed-size container cannot change its size";
inline constexpr const char* container_no_equality =
    "the elements of this container cannot be compared";

} // namespace QTX::veltra::lua_bind::texts
