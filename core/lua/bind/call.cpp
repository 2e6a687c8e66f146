/*
 * Carries text and errors from the invoke step to the finish step through one scratch per thread.
 * The stash functions fill it and return a negative code; finish_stashed must then run on the same
 * thread to push the text or raise it. The remaining helpers format numbers, run functions under a
 * protected call and read error values.
 */
#include "lua/bind/call.hpp"

#include "lua/bind/object.hpp"
#include "lua/bind/texts.hpp"

#include <cstdio>
#include <cstring>

namespace QTX::veltra::lua_bind {

namespace {

// Stashed text beyond this size is released after use, so one huge result does not pin its
// memory for the life of the thread.
constexpr std::size_t kept_scratch_capacity = 64 * 1024;

} // namespace

call_scratch& scratch() {
    thread_local call_scratch instance;
    return instance;
}

int stash_error(std::string_view message) noexcept {
    return stash_error({message});
}

int stash_error(std::initializer_list<std::string_view> parts) noexcept {
    call_scratch& s = scratch();
    try {
        s.text.clear();
        for (std::string_view part : parts) {
            s.text.append(part);
        }
        // finish_stashed prefers the literal, so one left set would hide the text just built.
        s.literal = nullptr;
    } catch (...) {
        s.literal = texts::out_of_memory;
    }
    return raise_stashed_error;
}

int stash_error_literal(const char* message) noexcept {
    scratch().literal = message;
    return raise_stashed_error;
}

int stash_argument_error(lua_State* L, int idx, int position, const char* expected) noexcept {
    char number[16];
    std::snprintf(number, sizeof number, "%d", position);
    return stash_error(
        {"bad argument #", number, " (", expected, " expected, got ", luaL_typename(L, idx), ")"});
}

int finish_stashed(lua_State* L, int n) {
    call_scratch& s = scratch();
    if (s.literal != nullptr) {
        const char* literal = s.literal;
        // Reset before the push, which may raise and skip whatever follows; a leftover literal
        // would replace the next stashed text.
        s.literal = nullptr;
        lua_pushstring(L, literal);
    } else {
        lua_pushlstring(L, s.text.data(), s.text.size());
        if (s.text.capacity() > kept_scratch_capacity) {
            // Lua has its own copy by now. clear() would keep the capacity, while the swap frees
            // it.
            std::string().swap(s.text);
        }
    }
    // The swapped-out temporary is already destroyed, so the longjmp skips no destructor.
    if (n == raise_stashed_error) {
        return lua_error(L);
    }
    return 1;
}

int raise_literal(lua_State* L, const char* message) {
    lua_pushstring(L, message);
    return lua_error(L);
}

std::size_t number_text(lua_State* L, int idx, char (&out)[number_text_size]) {
    int written = 0;
    if (lua_isinteger(L, idx)) {
        written = std::snprintf(out, sizeof out, LUA_INTEGER_FMT, lua_tointeger(L, idx));
    } else {
        written = lua_number2str(out, sizeof out, lua_tonumber(L, idx));
        // Lua marks a float that looks like an integer with ".0".
        if (out[std::strspn(out, "-0123456789")] == '\0' &&
            written + 2 < static_cast<int>(sizeof out)) {
            // 2.0 is formatted as "2", the scan reaches the terminator and the result is "2.0";
            // "1e+100" stops the scan at 'e' and stays as it is.
            out[written++] = '.';
            out[written++] = '0';
            out[written] = '\0';
        }
    }
    return written < 0 ? 0 : static_cast<std::size_t>(written);
}

bool call_protected(lua_State* L, lua_CFunction fn, void* data, std::string& message) {
    const int base = lua_gettop(L);
    // One slot for the function and one for its argument; lua_checkstack reports failure by
    // returning 0 instead of raising.
    if (lua_checkstack(L, 2) == 0) {
        message = "stack overflow";
        return false;
    }
    lua_pushcfunction(L, fn);
    lua_pushlightuserdata(L, data);
    const bool done = lua_pcall(L, 1, 0, 0) == LUA_OK;
    if (!done) {
        message = error_text(L, -1);
    }
    lua_settop(L, base);
    return done;
}

std::string error_text(lua_State* L, int idx) {
    // Tested first because lua_tolstring would convert a number in place, which allocates and may
    // raise; a numeric error value therefore reads as unknown.
    if (lua_type(L, idx) != LUA_TSTRING) {
        return "unknown error";
    }
    std::size_t size = 0;
    const char* text = lua_tolstring(L, idx, &size);
    return std::string(text, size);
}

int traceback_handler(lua_State* L) {
    const char* message = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : texts::unknown_error;
    // Level 0 would be this handler itself.
    luaL_traceback(L, L, message, 1);
    return 1;
}

} // namespace QTX::veltra::lua_bind
