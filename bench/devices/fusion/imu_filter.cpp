// Cost of one orientation filter step per node and sample, in each filter mode, during and after
// the warm-up; the step must not touch the heap.

#include "common/alloc_counter.hpp"
#include "devices/fusion/imu_impl_filter.hpp"
#include "devices/fusion/imu_impl_math.hpp"

#include <array>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace QTX::imu;

constexpr int kSamples = 1024;
constexpr double kGravity = 9.80665;
// The default magnetic reference (north, down, east): a node reading it is at the identity.
constexpr double kField[3] = {18.42986297607422, 50.88959503173828, 5.592143535614014};

// A node turning slowly about a tilted axis with a little sensor noise, so that every mode does
// its full work on every sample.
std::vector<std::array<double, 9>> make_inputs() {
    std::vector<std::array<double, 9>> inputs(kSamples);
    std::uint32_t seed = 1;
    auto noise = [&seed](double amplitude) {
        seed = seed * 1664525u + 1013904223u;
        return amplitude * (static_cast<double>(seed >> 8) / double(1u << 24) - 0.5);
    };
    const double rate = 0.3; // radians per second
    double axis[3] = {0.2, 1.0, 0.4};
    normalize(axis, 3);
    for (int i = 0; i < kSamples; ++i) {
        const double h = 0.5 * rate * 0.01 * i;
        const double c[4] = {std::cos(h), -std::sin(h) * axis[0], -std::sin(h) * axis[1],
                             -std::sin(h) * axis[2]};
        const double g[3] = {0.0, kGravity, 0.0};
        auto& in = inputs[i];
        qv_rotate(c, g, in.data());
        qv_rotate(c, kField, in.data() + 3);
        for (int k = 0; k < 3; ++k) {
            in[k] += noise(0.05);
            in[3 + k] += noise(0.2);
            in[6 + k] = rate * axis[k] * kRadToDeg + 0.5 + noise(0.1);
        }
    }
    return inputs;
}

imu_state_t make_state(int flags) {
    imu_state_t state;
    impl_init(&state);
    state.g_ref[2] = kGravity;
    impl_init_m(&state);
    state.flags = flags;
    return state;
}

// range(0): filter flags; range(1): 1 to stay in the warm-up, 0 to measure after it.
void BM_impl_update(benchmark::State& bench) {
    const int flags = static_cast<int>(bench.range(0));
    const bool warming_up = bench.range(1) != 0;
    const auto inputs = make_inputs();
    imu_state_t state = make_state(flags);
    double output[12];
    std::size_t next = 0;
    if (!warming_up) {
        for (std::uint32_t i = 0; i < state.warmup + kSamples; ++i) {
            auto in = inputs[next++ % kSamples];
            impl_update(&state, in.data(), output);
        }
    }
    const std::uint64_t allocations = QTX::bench::allocation_count();
    for (auto _ : bench) {
        auto in = inputs[next++ % kSamples];
        benchmark::DoNotOptimize(impl_update(&state, in.data(), output));
        benchmark::DoNotOptimize(output);
        // Stay inside the warm-up without repeating the first sample's initialisation.
        if (warming_up && state.counter + 1 >= state.warmup) {
            state.counter = 1;
        }
    }
    const std::uint64_t allocated = QTX::bench::allocation_count() - allocations;
    bench.counters["allocations"] = static_cast<double>(allocated);
    if (allocated != 0) {
        bench.SkipWithError("impl_update allocated memory");
    }
}

// Accelerometer only, gyroscope only (strapdown), accelerometer and magnetometer, inertial error
// filter, full orientation error filter, full with the magnetometer stride: all with bias
// tracking, delta quaternion, linear acceleration and error outputs.
BENCHMARK(BM_impl_update)
    ->ArgNames({"flags", "warmup"})
    ->ArgsProduct({{0xF1, 0xF4, 0xF3, 0xF5, 0xF7, 0xFF}, {1, 0}});

} // namespace

BENCHMARK_MAIN();
