// Take playback as a source. Unpaced: a 20-node gzip take read as fast as the source hands out
// frames (target at least 20,000 frames per second). Paced: the fixture-sized take at 100 Hz for
// 10 s on the monotonic clock; how far the whole run ends from its nominal 10 s and how late
// frames come against their schedule (target within 20 ms overall, p99 under 2 ms).

#include "common/alloc_counter.hpp"
#include "common/bench_folder.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/file/source_file.hpp"
#include "takes/take_manager.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QTX::veltra::configuration_node;
using QTX::veltra::shared_data;
using QTX::veltra::source::file;
using node_t = QTX::track::basic_data_node<double>;

constexpr int kMask = 0x17713; // Gq, Gdq, la, a, m, g, A, M, G, dt
constexpr std::uint64_t kTakeFrames = 3000;

using QTX::bench::bench_folder;

// A take of `nodes` nodes turning slowly, written with the take writer; the name of its
// information file under the bench folder.
std::string write_take(std::size_t nodes, bool gzip) {
    const std::string name = "take" + std::to_string(nodes) + (gzip ? "z" : "");
    QTX::veltra::take::info record;
    record.working = bench_folder() / name;
    record.stream_path = "data.vStream";
    record.info_path = "take.vTake";
    record.time_step = 0.01;
    record.channel_mask = kMask;
    record.flags = gzip ? QTX::veltra::take::info::FlagCompressed : 0;
    for (std::size_t n = 1; n <= nodes; ++n) {
        record.items.push_back({n, "n" + std::to_string(n), "n", "file://x", kMask, ""});
    }
    auto writer = QTX::veltra::take::manager::make_writer(record);
    if (!writer->open()) {
        std::abort();
    }
    QTX::veltra::take::frame_map frame;
    for (std::uint64_t f = 0; f < kTakeFrames; ++f) {
        for (std::size_t n = 1; n <= nodes; ++n) {
            node_t& node = frame[n];
            node.key = n;
            node.active = true;
            node.flags = kMask;
            const double angle = 0.001 * static_cast<double>(f) * static_cast<double>(n);
            node.values[0] = std::cos(angle);
            node.values[2] = std::sin(angle);
            for (std::size_t i = 28; i < 48; ++i) {
                node.values[i] = std::round(std::sin(angle + static_cast<double>(i)) * 4096.0);
            }
        }
        if (!writer->write_frame(frame)) {
            std::abort();
        }
    }
    if (!writer->close() || !record.save()) {
        std::abort();
    }
    return name + "/take.vTake";
}

std::unique_ptr<file> connected(const std::string& take,
                                const std::unordered_map<std::string, int>& options) {
    auto hub = std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>());
    hub->set_search_path({bench_folder()});
    auto source = std::make_unique<file>(hub);
    if (!source->connect_to_source(take, options)) {
        std::abort();
    }
    std::vector<configuration_node> nodes(1);
    std::vector<imu_eeprom_t> records(1);
    source->read_eeprom(nodes, records); // the default node's period: 0.01 s
    if (!source->start_read_from_source({})) {
        std::abort();
    }
    return source;
}

void BM_PlaybackUnpaced20Gzip(benchmark::State& state) {
    static const std::string take = write_take(20, true);
    auto source = connected(take, {{"realtime", 0}});
    std::vector<node_t> frame;
    source->read_frame(frame);
    const std::uint64_t before = QTX::bench::allocation_count();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        if (!source->read_frame(frame)) {
            state.SkipWithError("read failed");
            break;
        }
        ++frames;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // Each pass over the take's end reopens its gzip stream; nothing else allocates.
    state.counters["allocations_per_frame"] =
        static_cast<double>(QTX::bench::allocation_count() - before) /
        static_cast<double>(std::max<std::uint64_t>(frames, 1));
}
BENCHMARK(BM_PlaybackUnpaced20Gzip)->Unit(benchmark::kMicrosecond);

void BM_PlaybackPaced100Hz(benchmark::State& state) {
    static const std::string take = write_take(3, true);
    constexpr int kFrames = 1000;
    constexpr double kPeriod = 0.01;
    for (auto _ : state) {
        auto source = connected(take, {});
        std::vector<node_t> frame;
        std::vector<double> lateness;
        lateness.reserve(kFrames);
        // The first frame starts the schedule; frame k is due k periods later.
        source->read_frame(frame);
        const auto start = std::chrono::steady_clock::now();
        for (int k = 1; k <= kFrames; ++k) {
            source->read_frame(frame);
            const double at =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            lateness.push_back(at - k * kPeriod);
        }
        const double total =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::sort(lateness.begin(), lateness.end());
        state.SetIterationTime(total);
        state.counters["total_error_ms"] = (total - kFrames * kPeriod) * 1e3;
        state.counters["p99_lateness_ms"] = lateness[lateness.size() * 99 / 100] * 1e3;
        state.counters["max_lateness_ms"] = lateness.back() * 1e3;
    }
}
BENCHMARK(BM_PlaybackPaced100Hz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
