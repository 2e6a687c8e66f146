// Reading a whole suit's take back for an export: 63 nodes with every channel, through the take
// reader alone and through the reader that hands out only the channels of the export's mode. The
// time per frame, and allocations in the frame loop (none are expected).
#include "common/alloc_counter.hpp"
#include "common/bench_folder.hpp"
#include "takes/export/masked_reader.hpp"
#include "takes/take_manager.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using QTX::veltra::take::frame_map;
using QTX::veltra::take::info;
using QTX::veltra::take::manager;
using QTX::veltra::take::masked_reader;
using QTX::veltra::take::reader_base;

constexpr std::size_t kNodes = 63;
constexpr int kFrames = 1000;
// Gq, Lq, r, la, c, a, m, g, temp: what a channel-stream export reads.
constexpr int kStreamMask =
    static_cast<int>(QTX::track::kChannelGq | QTX::track::kChannelLq | QTX::track::kChannelEuler |
                     QTX::track::kChannelLa | QTX::track::kChannelCenter |
                     QTX::track::kChannelsSensor | QTX::track::kChannelTemp);

// The take, written once with the product's writer (plain, so that the read is not all
// decompression).
const info& recorded() {
    static const info record = [] {
        info r;
        r.working = QTX::bench::bench_folder() / "suit";
        r.stream_path = "data.vStream";
        r.channel_mask = static_cast<int>(QTX::track::kChannelsAll);
        r.time_step = 0.01;
        for (std::size_t n = 1; n <= kNodes; ++n) {
            r.items.push_back({n, "n" + std::to_string(n), "N", "", 0, ""});
        }
        auto writer = manager::make_writer(r);
        if (!writer->open()) {
            std::abort();
        }
        frame_map frame;
        for (int f = 0; f < kFrames; ++f) {
            for (std::size_t n = 1; n <= kNodes; ++n) {
                auto& node = frame[n];
                node.key = n;
                node.active = true;
                node.flags = QTX::track::kChannelsAll;
                for (std::size_t i = 0; i < node.values.size(); ++i) {
                    node.values[i] = std::sin(f * 0.01 + static_cast<double>(n + i));
                }
            }
            if (!writer->write_frame(frame)) {
                std::abort();
            }
        }
        writer->close();
        return r;
    }();
    return record;
}

void read_all(benchmark::State& state, bool masked) {
    const info& r = recorded();
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        std::unique_ptr<reader_base> in = manager::make_reader(r, kStreamMask);
        if (masked) {
            in = std::make_unique<masked_reader>(std::move(in), kStreamMask);
        }
        frame_map frame;
        in->make_data_map(frame);
        in->read_frame(0, frame);
        const std::uint64_t before = QTX::bench::allocation_count();
        for (unsigned long f = 1; f < static_cast<unsigned long>(kFrames); ++f) {
            if (!in->read_frame(f, frame)) {
                state.SkipWithError("a frame could not be read");
                return;
            }
        }
        allocations = QTX::bench::allocation_count() - before;
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations() * (kFrames - 1));
    state.counters["allocs"] = static_cast<double>(allocations);
}

void BM_ReadFrames(benchmark::State& state) {
    read_all(state, false);
}
BENCHMARK(BM_ReadFrames)->Unit(benchmark::kMillisecond);

void BM_ReadFramesMasked(benchmark::State& state) {
    read_all(state, true);
}
BENCHMARK(BM_ReadFramesMasked)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
