// Cost of one complete 63-node frame through the hub: merge, skeleton, Euler angles, the copy for
// the listeners and one listener, with the whole frame from one reader thread or split over four
// sources on four threads. No tracker. The hub must not touch the heap per frame.

#include "common/alloc_counter.hpp"
#include "shared_data/shared_data.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QTX::veltra {

// The skeleton is built by the configuration loading of a later layer; the benchmark puts a tree
// of the same size in place directly.
struct shared_data_access {
    static void set_skeleton(shared_data& hub, const std::vector<std::uint64_t>& keys) {
        track::hierarchy h(track::LocalStart);
        auto& g = h.dag();
        std::vector<std::size_t> vertex{boost::add_vertex(track::transformation_node{}, g)};
        h.list()[0] = vertex[0];
        for (std::size_t i = 0; i < keys.size(); ++i) {
            track::transformation_node n;
            n.key = keys[i];
            n.translate = {0, 0.1, 0};
            vertex.push_back(boost::add_vertex(n, g));
            boost::add_edge(vertex[i / 2], vertex.back(), g); // a binary tree below the root
            h.list()[keys[i]] = vertex.back();
        }
        h.initialize();
        std::lock_guard lock(hub.frame_data.mutex);
        hub.hierarchy = std::move(h);
    }
};

} // namespace QTX::veltra

namespace {

using QTX::veltra::shared_data;
using frame_map = shared_data::frame_map;

constexpr int kNodes = 63;

struct bench_hub {
    bench_hub()
        : hub(std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>())) {
        for (int i = 0; i < kNodes; ++i) {
            keys.push_back(hub->register_channel("Node" + std::to_string(i), true));
        }
        QTX::veltra::shared_data_access::set_skeleton(*hub, keys);
        hub->connect_listener([this](const frame_map& f) {
            benchmark::DoNotOptimize(f.size());
            frames.fetch_add(1, std::memory_order_relaxed);
        });
    }

    // The nodes of one source: every `sources`-th key from `first`, turning slowly.
    frame_map part(int first, int sources) const {
        frame_map f;
        for (int i = first; i < kNodes; i += sources) {
            auto& n = f[keys[i]];
            n.key = keys[i];
            n.active = true;
            n.flags = 0x1 | 0x100;
            const double a = 0.01 * i;
            n.values[0] = std::cos(a);
            n.values[3] = std::sin(a);
        }
        return f;
    }

    std::shared_ptr<shared_data> hub;
    std::vector<std::uint64_t> keys;
    std::atomic<std::uint64_t> frames{0};
};

// Every source sends its part of frame n once frame n - 1 is complete, as reader threads at
// device rate do: one call per source per frame. Iterations are frames.
void BM_SetAll(benchmark::State& state) {
    static std::unique_ptr<bench_hub> shared;
    const int sources = state.threads();
    const int me = state.thread_index();
    if (me == 0) {
        shared = std::make_unique<bench_hub>();
    }
    frame_map nodes;
    std::uint64_t sent = 0;
    std::uint64_t base = 0;
    std::uint64_t allocations = 0;
    const std::uint64_t half = static_cast<std::uint64_t>(state.max_iterations) / 2;
    std::chrono::steady_clock::duration inside{};
    for (auto _ : state) {
        if (sent == 0) {
            nodes = shared->part(me, sources);
            base = shared->frames.load();
        }
        // Counted over the second half: each thread's first complete frame fills its copy for
        // the listeners, which is start-up, not per frame.
        if (sent == half) {
            allocations = QTX::bench::allocation_count();
        }
        while (shared->frames.load(std::memory_order_acquire) - base < sent) {
            std::this_thread::yield();
        }
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(shared->hub->set_all(me, 0, nodes));
        inside += std::chrono::steady_clock::now() - start;
        ++sent;
    }
    // Time spent in the hub per frame, the calls of all sources together (waits for the frame
    // lock included); the wall time per frame adds the hand-over between threads.
    state.counters["hub_us/frame"] =
        std::chrono::duration<double, std::micro>(inside).count() / static_cast<double>(sent);
    if (me == 0) {
        allocations = QTX::bench::allocation_count() - allocations;
        state.counters["allocs/frame"] =
            static_cast<double>(allocations) / static_cast<double>(sent - half);
    }
}
BENCHMARK(BM_SetAll)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
