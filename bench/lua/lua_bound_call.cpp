/*
 * Measures the price of crossing from Lua into C++ through the binding layer, next to hand-written
 * C functions that do comparable work. A protected call registers the bound type and functions
 * together with the plain ones, then a generated Lua chunk returns a loop function that is called
 * once per iteration. The empty loop shows the share of the loop itself, which the other figures
 * include.
 */
#include "lua/bind/bind.hpp"
#include "lua/lua_state.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <lua.hpp>
#include <string>

namespace {

struct counter {
    int get_value() const { return value; }
    int add(int amount) { return value += amount; }
    int value = 1;
};

counter make_counter() {
    return {};
}
lua_Integer successor(lua_Integer value) {
    return value + 1;
}

// Does the same work as successor directly on the Lua stack, so the difference between the two is
// the cost of the binding.
int plain_function(lua_State* L) {
    lua_pushinteger(L, lua_tointeger(L, 1) + 1);
    return 1;
}

// The least any property read can cost: Lua calling a C __index that answers at once.
int constant_index(lua_State* L) {
    lua_pushinteger(L, 1);
    return 1;
}
int make_raw(lua_State* L) {
    lua_newuserdatauv(L, 8, 0);
    // luaL_newmetatable returns 0 when the name is already registered but pushes the table either
    // way, so __index is set once while each object still gets its metatable.
    if (luaL_newmetatable(L, "raw") != 0) {
        lua_pushcfunction(L, &constant_index);
        lua_setfield(L, -2, "__index");
    }
    lua_setmetatable(L, -2);
    return 1;
}

int bind_counter(lua_State* L) {
    namespace lb = QTX::veltra::lua_bind;
    lb::usertype<counter>(L, "counter")
        .readwrite<&counter::value>("value")
        .property<&counter::get_value>("current")
        .method<&counter::add>("add");
    lb::set_function<&make_counter>(L, "make_counter");
    lb::set_function<&successor>(L, "successor");
    lua_register(L, "plain", &plain_function);
    lua_register(L, "make_raw", &make_raw);
    return 0;
}

constexpr int calls_per_run = 10000;

// Runs a Lua loop of calls_per_run calls of `body` (with `o` a bound counter) per iteration and
// reports the time per call.
void lua_calls(benchmark::State& state, const char* body) {
    QTX::veltra::lua_state lua;
    std::string message;
    if (!QTX::veltra::lua_bind::call_protected(lua.native(), &bind_counter, nullptr, message)) {
        std::abort();
    }
    // The objects are locals captured by the returned function, so the loop reaches them as
    // upvalues without a lookup of globals.
    const std::string chunk =
        "local o, raw = make_counter(), make_raw() return function() local x = 0 for i = 1, " +
        std::to_string(calls_per_run) + " do " + body + " end return x end";
    lua_State* L = lua.native();
    if (luaL_dostring(L, chunk.c_str()) != LUA_OK) {
        std::abort();
    }
    const int loop = lua_gettop(L);
    for (auto _ : state) {
        // lua_pcall consumes the function it runs, so a copy is pushed and the original stays for
        // the next iteration. Popping the result keeps the stack level.
        lua_pushvalue(L, loop);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
            std::abort();
        }
        lua_pop(L, 1);
    }
    // The inverted rate is seconds per call: 100 iterations in 0.05 s are a million calls, or 50
    // ns each.
    state.counters["per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * calls_per_run,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(lua_calls, empty_loop, "x = i");
BENCHMARK_CAPTURE(lua_calls, plain_c_function, "x = plain(i)");
BENCHMARK_CAPTURE(lua_calls, bound_function, "x = successor(i)");
BENCHMARK_CAPTURE(lua_calls, raw_index_metamethod, "x = raw.value");
BENCHMARK_CAPTURE(lua_calls, member_read, "x = o.value");
BENCHMARK_CAPTURE(lua_calls, getter_read, "x = o.current");
BENCHMARK_CAPTURE(lua_calls, method_call, "x = o:add(1)");
BENCHMARK_CAPTURE(lua_calls, member_write, "o.value = i");

} // namespace

BENCHMARK_MAIN();
