/*
 * Measures turning values into text: a double with the number formatter, an object of 66 named
 * numbers as JSON, and a time stamp. The two number benchmarks share one set of sample values, so
 * the cost of the JSON object can be set against that of the bare numbers. Only the JSON benchmark
 * counts allocations, and it reports them per object.
 */
#include "common/alloc_counter.hpp"
#include "foundation/json.hpp"
#include "foundation/real_number.hpp"
#include "foundation/time_point.hpp"

#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>

namespace {

using QTX::format::basic_json_nvp;

// Values of the kind a node sample carries: mixed magnitudes, many decimals.
std::array<double, 66> sample_values() {
    std::array<double, 66> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The values cross zero near the middle: index 0 gives about -3.704, index 30 gives 0.03
        // and index 65 gives about 4.386.
        values[i] = (static_cast<double>(i) - 30.0) * 0.123456789 + 1e-3 * static_cast<double>(i);
    }
    return values;
}

void number_text(benchmark::State& state) {
    const auto values = sample_values();
    QTX::format::real_number<double> format(6);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(format.to_string(values[i++ % values.size()]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(number_text);

void json_object_of_66_numbers(benchmark::State& state) {
    const auto values = sample_values();
    // The names v0 to v65 are built once and before the allocation count is read, so they add
    // nothing to the cost of an object.
    static const std::array<std::string, 66> names = [] {
        std::array<std::string, 66> n;
        for (std::size_t i = 0; i < n.size(); ++i) {
            n[i] = std::to_string(i);
            n[i].insert(0, 1, 'v');
        }
        return n;
    }();
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        QTX::format::json_scope_object object(0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            object << basic_json_nvp(names[i], values[i]);
        }
        benchmark::DoNotOptimize(object.to_string());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs/object"] =
        benchmark::Counter(static_cast<double>(QTX::bench::allocation_count() - before),
                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(json_object_of_66_numbers);

void time_text(benchmark::State& state) {
    // The clock is read once outside the loop, which leaves just the formatting to be timed.
    const QTX::format::time_point now = std::chrono::system_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(QTX::format::systime_to_string(now));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(time_text);

} // namespace

BENCHMARK_MAIN();
