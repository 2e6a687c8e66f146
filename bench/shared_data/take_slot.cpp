// The take slot as the reader threads see it: the two slot queries uncontended, and how long a
// reader waits on the take lock while stop_take ends a 63-node gzip take that frames keep
// arriving for (the writer's flush, its thread and the file close happen outside the lock).

#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using QTX::veltra::shared_data;
using frame_map = shared_data::frame_map;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kNodes = 63;

struct recording_hub {
    explicit recording_hub(int nodes) {
        char pattern[] = "/tmp/veltra-bench-take-XXXXXX";
        folder = ::mkdtemp(pattern);
        auto config = std::make_shared<QTX::veltra::configuration>();
        hub = std::make_shared<shared_data>(config);
        hub->set_take_path(folder);
        hub->write_system_nvp("take_compress", "1");
        for (int i = 0; i < nodes; ++i) {
            const std::string id = "Node" + std::to_string(i);
            QTX::veltra::configuration_node_value slot;
            config->insert(id, slot, "");
            slot.set(QTX::veltra::configuration_node(id, id, "file://bench"));
            keys.push_back(hub->register_channel(id, true));
        }
        for (const auto key : keys) {
            auto& n = frame[key];
            n.key = key;
            n.active = true;
            n.flags = 0x1 | 0x10 | 0x100 | 0x200 | 0x400;
        }
    }
    ~recording_hub() {
        stop_frames();
        hub.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Frames at 100 Hz on a reader thread of their own.
    void start_frames() {
        running = true;
        source = std::thread([this] {
            frame_map f = frame;
            for (int i = 0; running; ++i) {
                for (auto& [key, n] : f) {
                    n.values[28] = 0.001 * i + static_cast<double>(key);
                }
                hub->set_all(1, 0, f);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void stop_frames() {
        running = false;
        if (source.joinable()) {
            source.join();
        }
    }

    fs::path folder;
    std::shared_ptr<shared_data> hub;
    std::vector<std::uint64_t> keys;
    frame_map frame;
    std::atomic<bool> running{false};
    std::thread source;
};

void BM_IsActiveTake(benchmark::State& state) {
    recording_hub r(1);
    r.start_frames();
    if (!r.hub->start_take("", "")) {
        state.SkipWithError("no take");
        return;
    }
    r.stop_frames();
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.hub->is_active_take());
    }
    r.hub->stop_take();
}
BENCHMARK(BM_IsActiveTake);

void BM_IsInactiveTake(benchmark::State& state) {
    recording_hub r(1);
    r.start_frames();
    if (!r.hub->start_take("", "") || !r.hub->stop_take()) {
        state.SkipWithError("no take");
        return;
    }
    r.stop_frames();
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.hub->is_inactive_take());
    }
}
BENCHMARK(BM_IsInactiveTake);

// Iteration time: the longest a slot query waited while stop_take ran (argument 1), or over the
// same 30 ms of recording without a stop (argument 0: the frame writes and the machine's own
// scheduling). Also reported: the whole stop_take (close, save, job posted) for contrast.
void BM_StopTakeLockHold(benchmark::State& state) {
    recording_hub r(kNodes);
    r.start_frames();
    double longest_stop = 0;
    for (auto _ : state) {
        if (!r.hub->start_take("", "")) {
            state.SkipWithError("no take");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2)); // 200 frames
        std::atomic<bool> probing{true};
        clock_type::duration longest_wait{};
        std::thread prober([&] {
            while (probing.load(std::memory_order_relaxed)) {
                const auto t0 = clock_type::now();
                benchmark::DoNotOptimize(r.hub->is_active_take());
                longest_wait = std::max(longest_wait, clock_type::now() - t0);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto t0 = clock_type::now();
        if (state.range(0) != 0) {
            r.hub->stop_take();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        const auto stop_time = clock_type::now() - t0;
        probing = false;
        prober.join();
        if (state.range(0) == 0) {
            r.hub->stop_take();
        }
        longest_stop = std::max(longest_stop, std::chrono::duration<double>(stop_time).count());
        state.SetIterationTime(std::chrono::duration<double>(longest_wait).count());
    }
    state.counters["stop_take_ms"] = longest_stop * 1e3;
}
BENCHMARK(BM_StopTakeLockHold)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
