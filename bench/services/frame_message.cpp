// The binary frame message of the device data streams built from a 63-node frame, for the
// preview (14 float32 values a node), raw (9 int16) and configurable ("preview" preset: 28
// float32 with a count) layouts: time and heap allocations per frame once the message buffer
// has its size.
#include "common/alloc_counter.hpp"
#include "services/tcp/frame_layout.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

namespace {

using QTX::veltra::Service::Type;
namespace detail = QTX::veltra::detail;

QTX::io::frame_map make_frame() {
    QTX::io::frame_map frame;
    for (std::uint64_t key = 1; key <= 63; ++key) {
        auto& node = frame[key];
        node.key = key;
        node.active = true;
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            node.values[i] = static_cast<double>(key) * 0.01 + static_cast<double>(i);
        }
    }
    return frame;
}

void BM_MakeFrame(benchmark::State& state) {
    const auto type = static_cast<Type>(state.range(0));
    QTX::track::data_configurable selection;
    if (type == QTX::veltra::Service::configurable) {
        selection.set_enabled(std::vector<std::string>{"preview"});
    } else {
        selection.set_enabled(type == QTX::veltra::Service::raw ? 0x7000 : 0x1D);
    }
    const auto frame = make_frame();
    const auto size = static_cast<std::uint32_t>(detail::bytes_per_frame(type, frame, selection));
    std::vector<char> message;
    detail::make_frame_message(type, frame, selection, size, message);
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        const bool made = detail::make_frame_message(type, frame, selection, size, message);
        benchmark::DoNotOptimize(made);
        benchmark::DoNotOptimize(message.data());
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(QTX::bench::allocation_count() - before) /
        static_cast<double>(state.iterations());
    state.counters["message_bytes"] = static_cast<double>(message.size());
    state.SetLabel(type == QTX::veltra::Service::raw       ? "raw"
                   : type == QTX::veltra::Service::preview ? "preview"
                                                           : "configurable");
}

BENCHMARK(BM_MakeFrame)
    ->Arg(QTX::veltra::Service::preview)
    ->Arg(QTX::veltra::Service::raw)
    ->Arg(QTX::veltra::Service::configurable)
    ->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
