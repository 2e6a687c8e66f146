// Decoding serial sensor packets the way the stream reader does, once per packet, into a value
// vector that lives as long as the stream: the path must allocate nothing.
#include "common/alloc_counter.hpp"
#include "devices/serial/client_packet.hpp"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

void BM_UnpackSample(benchmark::State& state) {
    const auto type = static_cast<unsigned long>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    std::vector<char> packet(size);
    for (std::size_t i = 0; i < size; ++i) {
        packet[i] = static_cast<char>(0x11 * (i + 1));
    }
    std::vector<short> previous;
    std::vector<short> values;
    if (!QTX::usb::utility::unpack_sample(packet, previous, values, type)) {
        state.SkipWithError("packet refused");
        return;
    }
    previous = values;
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(QTX::usb::utility::unpack_sample(packet, previous, values, type));
        previous = values;
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(QTX::bench::allocation_count() - before),
                           benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

// Device type and packet size: 12-bit layouts with and without temperature, the long type 6
// packet, and the 16-bit word layouts with gap filling.
BENCHMARK(BM_UnpackSample)
    ->Args({1, 14})
    ->Args({3, 15})
    ->Args({6, 20})
    ->Args({7, 20})
    ->Args({16, 20});

} // namespace
BENCHMARK_MAIN();
