#include "lua/lua_state.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <lua.hpp>
#include <string>

namespace {

// Fills the interpreter with about `megabytes` of live data in two shapes scripts keep around:
// records (small tables with a string, numbers and a nested array) and whole texts.
void fill_heap(QTX::veltra::lua_state& state, int megabytes) {
    const std::string chunk =
        "local target = " + std::to_string(megabytes) +
        " * 1024 * 1024 "
        "records, texts = {}, {} "
        "local i = 0 "
        "while collectgarbage('count') * 1024 < target / 2 do i = i + 1 "
        "  records[i] = {id = i, name = 'node' .. i, value = {i, i * 2, i * 3}} end "
        "i = 0 "
        "while collectgarbage('count') * 1024 < target do i = i + 1 "
        "  texts[i] = string.rep(string.char(65 + i % 26), 4096) end";
    if (state.command_line(chunk, "fill").front() != QTX::veltra::lua_state::status_done) {
        std::abort();
    }
}

// A console chunk as the console sends it, with the full collection that follows every chunk.
void console_chunk(benchmark::State& state) {
    QTX::veltra::lua_state lua;
    fill_heap(lua, static_cast<int>(state.range(0)));
    const std::string name = "console";
    for (auto _ : state) {
        benchmark::DoNotOptimize(lua.command_line("=1+1", name));
    }
    state.counters["heap_MiB"] = lua_gc(lua.native(), LUA_GCCOUNT, 0) / 1024.0;
}
BENCHMARK(console_chunk)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
