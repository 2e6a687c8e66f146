#pragma once

#include <cstddef>
#include <initializer_list>
#include <lua.hpp>
#include <string>
#include <string_view>

// A bound call runs in three steps so that no Lua error (a longjmp in this build of Lua) ever
// leaves a C++ frame that still holds objects with destructors:
//   1. prepare: allocations Lua may fail (the result's userdata) happen before any C++ object
//      exists;
//   2. invoke: arguments are converted, the C++ function runs and its result is delivered with
//      calls that never raise; an exception or a bad argument leaves its message in the
//      thread's call scratch;
//   3. finish: back in a frame with no live C++ objects, stashed text is pushed and errors are
//      raised.
namespace QTX::veltra::lua_bind {

// What the invoke step returns besides a count of results already on the stack.
inline constexpr int push_stashed_text = -1;
inline constexpr int raise_stashed_error = -2;

// Text handed from the invoke step to the finish step. Outlives every frame a longjmp may skip.
struct call_scratch {
    std::string text;
    // A fixed message in place of `text` (no allocation needed to report it).
    const char* literal = nullptr;
};

call_scratch& scratch();

// Stash an error message for the finish step; they never throw and return raise_stashed_error.
int stash_error(std::string_view message) noexcept;
int stash_error(std::initializer_list<std::string_view> parts) noexcept;
int stash_error_literal(const char* message) noexcept;
// Stash "bad argument #position (expected expected, got <type of the value at idx>)".
int stash_argument_error(lua_State* L, int idx, int position, const char* expected) noexcept;
inline int stash_argument_error(lua_State* L, int idx, const char* expected) noexcept {
    return stash_argument_error(L, idx, idx, expected);
}

// An index that always reads as none: Lua documents an upvalue index past a C function's own
// upvalues (up to 256) as acceptable but invalid.
inline constexpr int absent_index = lua_upvalueindex(256);

// The stack index of the argument at `position` of a call whose caller passed `given`
// arguments: a position past them reads as none, whatever the call itself pushed since.
constexpr int argument_index(int position, int given) {
    return position <= given ? position : absent_index;
}

// The finish step: returns n when it counts results; pushes stashed text, or raises the
// stashed error.
int finish_stashed(lua_State* L, int n);
inline int finish(lua_State* L, int n) {
    return n >= 0 ? n : finish_stashed(L, n);
}

// Raises a fixed message (call only where no C++ object is alive).
int raise_literal(lua_State* L, const char* message);

// Lua's own text for the number at idx ("12", "1.5", "1e+100", "2.0"), written without asking
// Lua to allocate. Returns the length.
inline constexpr std::size_t number_text_size = 64;
std::size_t number_text(lua_State* L, int idx, char (&out)[number_text_size]);

// Runs fn(L) under a protected call with `data` as a light userdata argument; false with the
// error's text in `message` when it raised. The stack is left as it was.
bool call_protected(lua_State* L, lua_CFunction fn, void* data, std::string& message);

// The text of the error value at idx ("unknown error" for a value that is not a string).
std::string error_text(lua_State* L, int idx);

// Message handler for protected calls: the error text (or the unknown-error text for a
// non-string value) followed by a stack traceback from level 1.
int traceback_handler(lua_State* L);

} // namespace QTX::veltra::lua_bind
