// The bus controller source's own cost per 63-node frame, device I/O excluded: the simulated
// controller repeats one frame as fast as it is read; the client's own read of a frame is
// measured beside the source's read of the same frame, and the difference is the source's work
// (the frame's samples copied out in node-list order and the take indicator's check).

#include "common/alloc_counter.hpp"
#include "devices/bus/bus_client.hpp"
#include "devices/bus/bus_simulator.hpp"
#include "devices/bus/ftd2xx_backend.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/serial/source_serial.hpp"

#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <vector>

namespace {

namespace sim = QTX::usb::sim;
using node_t = QTX::track::basic_data_node<double>;

constexpr int kNodes = 63;

void load_suit() {
    QTX::usb::d2xx::select_backend(QTX::usb::d2xx::backend_kind::sim);
    sim::bus_simulator& s = sim::simulator();
    s.reset();
    sim::sim_controller& c = s.add_controller();
    for (int i = 0; i < kNodes; ++i) {
        c.add_node(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i % 2), 15);
    }
    c.repeat_frames = true;
}

std::vector<imu_settings_t> suit_settings() {
    std::vector<imu_settings_t> list(kNodes);
    for (auto& s : list) {
        imu_settings_init(&s);
        imu_settings_init_version(&s, 15);
        s.channel_flags = imu_channel_gq | imu_channel_sensor;
    }
    return list;
}

void BM_BusClientReadFrame63(benchmark::State& state) {
    load_suit();
    QTX::usb::BusClient client;
    QTX::usb::BusClient::node_list nodes;
    if (!client.connect(0) || !client.enumerate(nodes)) {
        state.SkipWithError("no controller");
        return;
    }
    std::map<std::uint64_t, imu_settings_t> settings;
    const auto list = suit_settings();
    for (int i = 0; i < kNodes; ++i) {
        settings[static_cast<std::uint64_t>(i)] = list[static_cast<std::size_t>(i)];
    }
    if (!client.start(settings)) {
        state.SkipWithError("no start");
        return;
    }
    QTX::usb::BusClient::frame_type frame;
    for (auto _ : state) {
        if (!client.read_frame(frame)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(frame);
    }
    client.close();
}
BENCHMARK(BM_BusClientReadFrame63)->Unit(benchmark::kMicrosecond);

void BM_SerialSourceReadFrame63(benchmark::State& state) {
    load_suit();
    auto hub =
        std::make_shared<QTX::veltra::shared_data>(std::make_shared<QTX::veltra::configuration>());
    QTX::veltra::source::serial source(hub);
    if (!source.connect_to_source(QTX::veltra::source::serial::kBusUri, {}) ||
        !source.start_read_from_source(suit_settings())) {
        state.SkipWithError("no controller");
        return;
    }
    std::vector<node_t> frame;
    source.read_frame(frame);
    const std::uint64_t before = QTX::bench::allocation_count();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        if (!source.read_frame(frame)) {
            state.SkipWithError("read failed");
            break;
        }
        ++frames;
    }
    state.counters["allocations_per_frame"] =
        static_cast<double>(QTX::bench::allocation_count() - before) /
        static_cast<double>(std::max<std::uint64_t>(frames, 1));
    source.close_source();
}
BENCHMARK(BM_SerialSourceReadFrame63)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
