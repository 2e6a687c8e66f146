#pragma once

#include <algorithm>
#include <benchmark/benchmark.h>
#include <vector>

namespace QTX::bench {

// Sorts the round-trip times (microseconds) and reports their median and 99th percentile as the
// counters "p50_us" and "p99_us"; nothing when none was taken.
inline void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) {
        return;
    }
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

} // namespace QTX::bench
