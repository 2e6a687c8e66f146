// Decoding a 63-node bus frame served by the simulated controller. BM_ReadFrame is the whole
// per-frame call; BM_TransportOnly moves the same bytes without decoding them, so the
// difference is the decode. Both report the time per node block and the heap allocations per
// frame after the first.

#include "common/alloc_counter.hpp"
#include "devices/bus/bus_client.hpp"
#include "devices/bus/bus_simulator.hpp"
#include "devices/bus/ftd2xx_backend.hpp"

#include <benchmark/benchmark.h>
#include <map>
#include <vector>

namespace {

using QTX::usb::BusClient;
namespace sim = QTX::usb::sim;

constexpr int node_count = 63;

// A streaming client on a simulated suit of 63 nodes with one block layout.
bool open_suit(BusClient& client, std::int32_t channel_flags) {
    QTX::usb::d2xx::select_backend(QTX::usb::d2xx::backend_kind::sim);
    sim::bus_simulator& s = sim::simulator();
    s.reset();
    s.set_traffic_log(false);
    sim::sim_controller& c = s.add_controller();
    c.repeat_frames = true;
    for (int id = 0; id < node_count; ++id) {
        sim::sim_node& node =
            c.add_node(static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id % 2), 15);
        node.values.gq[0] = 0.5f;
        node.values.gq[1] = 0.5f;
        node.values.gq[2] = -0.5f;
        node.values.gq[3] = 0.5f;
    }
    BusClient::node_list nodes;
    if (!client.connect(0) || !client.enumerate(nodes)) {
        return false;
    }
    std::map<std::uint64_t, imu_settings_t> settings;
    for (const auto& [id, name] : nodes) {
        imu_settings_t s_node;
        imu_settings_init(&s_node);
        s_node.channel_flags = channel_flags;
        imu_settings_init_version(&s_node, 15);
        settings[id] = s_node;
    }
    return client.start(settings);
}

void report(benchmark::State& state, std::uint64_t allocations) {
    state.counters["node_block"] = benchmark::Counter(
        node_count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_ReadFrame(benchmark::State& state) {
    BusClient client;
    if (!open_suit(client, static_cast<std::int32_t>(state.range(0)))) {
        state.SkipWithError("no simulated suit");
        return;
    }
    BusClient::frame_type frame;
    if (!client.read_frame(frame)) {
        state.SkipWithError("first frame failed");
        return;
    }
    const std::uint64_t before = QTX::bench::allocation_count();
    for (auto _ : state) {
        bool ok = client.read_frame(frame);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(frame);
    }
    report(state, QTX::bench::allocation_count() - before);
}

void BM_TransportOnly(benchmark::State& state) {
    BusClient client;
    if (!open_suit(client, static_cast<std::int32_t>(state.range(0)))) {
        state.SkipWithError("no simulated suit");
        return;
    }
    std::vector<std::uint8_t> buffer(client.frame_size());
    const std::uint64_t before = QTX::bench::allocation_count();
    for (auto _ : state) {
        bool ok = client.readBytes(buffer);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, QTX::bench::allocation_count() - before);
}

// Raw triples only; calibrated orientation and sensors as half floats; orientation as floats.
constexpr std::int64_t raw_only = 0x10;
constexpr std::int64_t half_calibrated = 0x2F;
constexpr std::int64_t float_orientation = 0x67;

BENCHMARK(BM_ReadFrame)
    ->ArgName("channel_flags")
    ->Arg(raw_only)
    ->Arg(half_calibrated)
    ->Arg(float_orientation);
BENCHMARK(BM_TransportOnly)
    ->ArgName("channel_flags")
    ->Arg(raw_only)
    ->Arg(half_calibrated)
    ->Arg(float_orientation);

} // namespace

BENCHMARK_MAIN();
