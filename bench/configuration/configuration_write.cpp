// Writing and comparing a configuration whose tree is one long parent chain, against a flat one
// of the same size: both must cost time in proportion to the node count, not to the square of
// the depth (a take start writes the configuration while holding its lock).
#include "configuration/configuration.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>

namespace {

using QTX::veltra::configuration;
using QTX::veltra::configuration_node_value;

std::unique_ptr<configuration> make(std::int64_t count, bool chain) {
    auto c = std::make_unique<configuration>();
    configuration_node_value out;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string parent = chain && i > 0 ? "n" + std::to_string(i - 1) : "";
        c->insert("n" + std::to_string(i), out, parent);
    }
    return c;
}

void write_string(benchmark::State& state, bool chain) {
    const auto c = make(state.range(0), chain);
    std::string text;
    for (auto _ : state) {
        c->write_string_json(text, false, false);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetComplexityN(state.range(0));
}

void compare(benchmark::State& state, bool chain) {
    const auto a = make(state.range(0), chain);
    const auto b = make(state.range(0), chain);
    for (auto _ : state) {
        benchmark::DoNotOptimize(*a == *b);
    }
    state.SetComplexityN(state.range(0));
}

BENCHMARK_CAPTURE(write_string, chain, true)->RangeMultiplier(4)->Range(250, 4000)->Complexity();
BENCHMARK_CAPTURE(write_string, flat, false)->RangeMultiplier(4)->Range(250, 4000)->Complexity();
BENCHMARK_CAPTURE(compare, chain, true)->RangeMultiplier(4)->Range(250, 4000)->Complexity();
BENCHMARK_CAPTURE(compare, flat, false)->RangeMultiplier(4)->Range(250, 4000)->Complexity();

} // namespace

BENCHMARK_MAIN();
