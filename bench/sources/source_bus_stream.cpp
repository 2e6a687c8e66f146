// Frames from another unit through the remote bus source: unpacking one per-node frame (20 and
// 63 nodes of 26 floats), reading frames from the remote-unit emulator over loopback as fast as
// it sends them, and the delay from the emulator's send to the hub's set_all at 100 Hz. The
// read path must not touch the heap per frame.

#include "common/alloc_counter.hpp"
#include "common/latency.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/bus/source_bus.hpp"
#include "sources/remote_unit_emulator.hpp"

#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using QTX::veltra::shared_data;
using QTX::veltra::source::bus;
using node_t = QTX::track::basic_data_node<double>;
using clock_type = std::chrono::steady_clock;

// Gq, Gdq, la, a, m, g, p, ea, em: 26 floats a node.
constexpr int kMask = 0x1180713;
constexpr std::size_t kFloats = 26;

std::shared_ptr<shared_data> make_hub() {
    auto hub = std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>());
    hub->write_system_nvp("_session_uuid", "7c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5");
    return hub;
}

remote_unit_test::emulator_options unit_options(const std::shared_ptr<shared_data>& hub,
                                                std::size_t nodes, double rate) {
    remote_unit_test::emulator_options options;
    options.hub = hub;
    options.frame_rate = rate;
    options.nodes.clear();
    for (std::size_t i = 0; i < nodes; ++i) {
        options.nodes.push_back({i + 1, "Node" + std::to_string(i + 1), kMask});
    }
    return options;
}

// A source streaming from the emulator with every node on kMask.
struct streaming_source {
    streaming_source(const std::shared_ptr<shared_data>& hub,
                     remote_unit_test::emulator_options options)
        : unit(std::move(options)), source(hub) {
        ok = source.connect_to_source("127.0.0.1", {{"port", unit.port()}}) &&
             source.compute_channel_mask(kMask) == kMask && source.start_read_from_source({});
    }
    ~streaming_source() { source.stop_read_from_source(); }

    remote_unit_test::remote_unit_emulator unit;
    bus source;
    bool ok = false;
};

void unpack_frame(benchmark::State& state) {
    const auto nodes = static_cast<std::size_t>(state.range(0));
    auto hub = make_hub();
    streaming_source s(hub, unit_options(hub, nodes, 100));
    if (!s.ok) {
        state.SkipWithError("no stream");
        return;
    }
    std::string message(nodes * kFloats * sizeof(float), '\0');
    for (std::size_t i = 0; i < nodes * kFloats; ++i) {
        const float value = static_cast<float>(i) * 0.25f;
        std::memcpy(message.data() + i * sizeof(float), &value, sizeof(float));
    }
    std::vector<node_t> frame(nodes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.source.unpack_frame(message, frame));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(unpack_frame)->Arg(20)->Arg(63);

// Frames per second over loopback; the emulator sends as fast as its one thread can.
void read_frame_loopback(benchmark::State& state) {
    const auto nodes = static_cast<std::size_t>(state.range(0));
    auto hub = make_hub();
    streaming_source s(hub, unit_options(hub, nodes, 1e6));
    std::vector<node_t> frame;
    if (!s.ok || !s.source.read_frame(frame)) {
        state.SkipWithError("no stream");
        return;
    }
    for (auto _ : state) {
        if (!s.source.read_frame(frame)) {
            state.SkipWithError("frame lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(read_frame_loopback)->Arg(20)->Arg(63)->UseRealTime();

// Heap allocations of the read path. The emulator shares the process, so it first queues every
// frame it will send and then only writes them out while the source reads.
void read_frame_allocations(benchmark::State& state) {
    constexpr std::int64_t kFrames = 2000;
    auto hub = make_hub();
    auto options = unit_options(hub, 63, 1e6);
    options.stall_after_frames = kFrames;
    streaming_source s(hub, options);
    std::vector<node_t> frame;
    if (!s.ok || !s.source.read_frame(frame)) {
        state.SkipWithError("no stream");
        return;
    }
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (s.unit.frames_sent() < kFrames && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const auto before = QTX::bench::allocation_count();
        for (std::int64_t i = 1; i < kFrames; ++i) {
            if (!s.source.read_frame(frame)) {
                state.SkipWithError("frame lost");
                return;
            }
        }
        allocations = QTX::bench::allocation_count() - before;
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(kFrames - 1);
}
BENCHMARK(read_frame_allocations)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each frame carries its index in its first value; the emulator's generator notes when it made
// the frame, right before sending it.
struct send_times {
    static constexpr std::size_t kSize = 4096;
    std::mutex mutex;
    std::array<clock_type::time_point, kSize> at{};

    remote_unit_test::frame_generator generator() {
        return [this](std::uint64_t index, std::vector<node_t>& nodes) {
            for (auto& node : nodes) {
                node.values[0] = static_cast<double>(index % kSize);
            }
            std::lock_guard lock(mutex);
            at[index % kSize] = clock_type::now();
        };
    }
    clock_type::time_point sent(double index) {
        std::lock_guard lock(mutex);
        return at[static_cast<std::size_t>(index) % kSize];
    }
};

// Delay from the emulator's send to the end of set_all for 20 nodes at 100 Hz.
void latency_to_set_all(benchmark::State& state) {
    constexpr std::size_t kNodes = 20;
    constexpr int kFrames = 500;
    auto hub = make_hub();
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i < kNodes; ++i) {
        keys.push_back(hub->register_channel("Node" + std::to_string(i + 1), true));
    }
    send_times times;
    auto options = unit_options(hub, kNodes, 100);
    options.frames = times.generator();
    streaming_source s(hub, options);
    std::vector<node_t> frame;
    shared_data::frame_map map;
    std::vector<double> delays;
    delays.reserve(kFrames);
    if (!s.ok || !s.source.read_frame(frame)) {
        state.SkipWithError("no stream");
        return;
    }
    for (auto _ : state) {
        delays.clear();
        for (int i = 0; i < kFrames; ++i) {
            if (!s.source.read_frame(frame)) {
                state.SkipWithError("frame lost");
                return;
            }
            for (std::size_t n = 0; n < kNodes; ++n) {
                auto& node = map[keys[n]];
                node = frame[n];
                node.key = keys[n];
                node.active = true;
            }
            hub->set_all(0, 0, map);
            const auto done = clock_type::now();
            delays.push_back(
                std::chrono::duration<double, std::micro>(done - times.sent(frame[0].values[0]))
                    .count());
        }
    }
    QTX::bench::report_percentiles(state, delays);
    if (!delays.empty()) {
        state.counters["max_us"] = delays.back();
    }
}
BENCHMARK(latency_to_set_all)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
