// Cost of one 63-node frame through the per-frame pipeline (raw counts to oriented samples in the
// full filter mode, after the warm-up), alone and behind the decode of the simulated bus
// controller. The pipeline must not touch the heap once it is open.

#include "common/alloc_counter.hpp"
#include "devices/bus/bus_client.hpp"
#include "devices/bus/bus_simulator.hpp"
#include "devices/bus/ftd2xx_backend.hpp"
#include "devices/pipeline/pipeline.hpp"
#include "devices/pipeline/pipeline_channels.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using node_t = QTX::track::basic_data_node<double>;
using namespace QTX::veltra;

// Keys run from 0 to 62 in the raw frames, in the pipeline's key list and on the simulated
// controller alike, so the three must change together.
constexpr int kNodes = 63;
// The prepared frames are reused in a ring through a modulo index, which keeps the generation of
// noise out of the timed loop.
constexpr int kFrames = 64;
constexpr std::uint64_t kSourceKey = 1000;
constexpr std::int32_t kFilterFlags = 0xF7; // full mode, bias tracking, every output

// Publishes nowhere; the hub's own cost is not the pipeline's.
class null_hub : public pipeline_hub {
public:
    double get_connect_time() override { return 1.0; }
    bool read_system_nvp(const std::string&, std::string&) override { return false; }
    bool set_all(std::uint64_t, std::uint64_t, pipeline_frame& frame) override {
        benchmark::DoNotOptimize(frame);
        return true;
    }
};

// The reference directions here agree with the readings in make_frames: gravity lies along axis 1,
// where the raw accelerometer reads about 16384, and the magnetic vector (20, 45, 5) is the centre
// of the raw magnetometer values. Change one side without the other and the samples no longer
// describe a suit at rest in this reference.
imu_settings_t make_settings() {
    imu_settings_t s;
    imu_settings_init(&s);
    imu_settings_init_version(&s, 15);
    s.channel_flags = imu_channel_raw;
    s.filter_flags = kFilterFlags;
    s.gravity[1] = 1;
    s.magnetic[0] = 20;
    s.magnetic[1] = 45;
    s.magnetic[2] = 5;
    // The step of two means that just the odd elements are written, and the even ones keep what
    // the init calls left there. The first two blocks get 1 and the third gets 2000.
    for (int i = 0; i < 3 * imu_calibrate_block; i += 2) {
        s.calibrate[i + 1] = i >= 2 * imu_calibrate_block ? 2000.0f : 1.0f;
    }
    return s;
}

// Raw frames of a suit at rest with a little sensor noise.
std::vector<std::vector<node_t>> make_frames() {
    std::vector<std::vector<node_t>> frames(kFrames, std::vector<node_t>(kNodes));
    // A fixed seed gives the same frames on each run, so timings from different runs compare the
    // same input.
    std::uint32_t seed = 7;
    auto noise = [&seed](double amplitude) {
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which the division maps to 0 up to just below 1.
        // After the shift by a half, an amplitude of 40 gives noise from -20 to just below 20.
        return amplitude * (static_cast<double>(seed >> 8) / double(1u << 24) - 0.5);
    };
    for (auto& frame : frames) {
        for (int k = 0; k < kNodes; ++k) {
            node_t& n = frame[k];
            n.key = static_cast<std::uint64_t>(k);
            // Only node 0 flags its time step as present, although the slot is filled for all
            // nodes.
            n.flags = kChannelAccRaw | kChannelMagRaw | kChannelGyroRaw | (k == 0 ? kChannelDt : 0);
            n.values[kSlotDt] = 0.01;
            n.values[kSlotAccRaw + 1] = 16384 + noise(40);
            n.values[kSlotAccRaw] = noise(40);
            n.values[kSlotAccRaw + 2] = noise(40);
            n.values[kSlotMagRaw] = 20 + noise(1);
            n.values[kSlotMagRaw + 1] = 45 + noise(1);
            n.values[kSlotMagRaw + 2] = 5 + noise(1);
            for (int j = 0; j < 3; ++j) {
                // The gyro readings are centred on 8 instead of 0, a constant offset that stays
                // between 6 and 10 with the noise while nothing turns.
                n.values[kSlotGyroRaw + j] = 8 + noise(4);
            }
        }
    }
    return frames;
}

// The key list and the settings list are both kNodes long, and each key gets a copy of the same
// settings.
bool open_pipeline(pipeline& p) {
    std::vector<unsigned long> keys;
    for (int k = 0; k < kNodes; ++k) {
        keys.push_back(static_cast<unsigned long>(k));
    }
    return p.open(keys, std::vector<imu_settings_t>(kNodes, make_settings()));
}

void report_allocations(benchmark::State& bench, std::uint64_t allocated, bool must_be_zero) {
    bench.counters["allocs/frame"] =
        benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
    // The test uses the raw total and not the average, so a single allocation in the whole run
    // already marks the benchmark as failed.
    if (must_be_zero && allocated != 0) {
        bench.SkipWithError("the pipeline allocated memory per frame");
    }
}

void BM_pipeline_63_nodes(benchmark::State& bench) {
    const auto frames = make_frames();
    pipeline p(kSourceKey, std::make_shared<null_hub>());
    if (!open_pipeline(p)) {
        bench.SkipWithError("open failed");
        return;
    }
    std::size_t next = 0;
    // At 0.01 per frame, 100 frames add up to one unit of time, so the limit is the warm-up length
    // in frames plus one full ring of slack. A warm-up of 2 gives 264 frames. Without the limit a
    // pipeline that never publishes would loop here forever. It reads states[0], so the pipeline
    // has to be open first.
    const std::size_t warmup_limit = 100 * std::size_t{p.states[0].warmup} + kFrames;
    while (p.frame_counter == 0) { // past the warm-up
        if (next == warmup_limit || !p.write_frame(frames[next++ % kFrames], {})) {
            bench.SkipWithError("no frame published after the warm-up");
            return;
        }
    }
    // Taken after opening and warm-up, so that memory set up in those phases does not count
    // against the timed frames.
    const std::uint64_t before = QTX::bench::allocation_count();
    for (auto _ : bench) {
        benchmark::DoNotOptimize(p.write_frame(frames[next++ % kFrames], {}));
    }
    report_allocations(bench, QTX::bench::allocation_count() - before, true);
}
BENCHMARK(BM_pipeline_63_nodes)->Unit(benchmark::kMicrosecond);

// One frame read from the simulated controller (its device side included), decoded, then
// through the pipeline. `decode_only` leaves the pipeline out to show the split.
void BM_decode_and_pipeline_63_nodes(benchmark::State& bench) {
    const bool with_pipeline = bench.range(0) != 0;
    namespace d2xx = QTX::usb::d2xx;
    // The simulator is chosen, emptied and given its nodes before the client connects, since the
    // enumeration below has to find them.
    d2xx::select_backend(d2xx::backend_kind::sim);
    auto& sim = QTX::usb::sim::simulator();
    sim.reset();
    auto& controller = sim.add_controller();
    for (int k = 0; k < kNodes; ++k) {
        controller.add_node(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k % 2), 15);
    }
    QTX::usb::BusClient client;
    QTX::usb::BusClient::node_list listed;
    if (!client.connect(0) || !client.enumerate(listed)) {
        bench.SkipWithError("simulated controller not reached");
        return;
    }
    std::map<std::uint64_t, imu_settings_t> settings;
    for (int k = 0; k < kNodes; ++k) {
        settings[static_cast<std::uint64_t>(k)] = make_settings();
    }
    if (!client.start(settings)) {
        bench.SkipWithError(("start failed: " + client.get_error_string()).c_str());
        return;
    }
    pipeline p(kSourceKey, std::make_shared<null_hub>());
    if (!open_pipeline(p)) {
        bench.SkipWithError("open failed");
        return;
    }
    // The decoded frame and the node vector live outside the lambda, so their storage is reused
    // from one frame to the next.
    QTX::usb::BusClient::frame_type decoded;
    std::vector<node_t> nodes(kNodes);
    auto one_frame = [&] {
        if (!client.read_frame(decoded)) {
            return false;
        }
        if (!with_pipeline) {
            return true;
        }
        // The pipeline takes a vector while the decode yields keyed entries, so they are copied
        // over in iteration order. The vector has kNodes slots, and the index relies on the decode
        // giving no more than that. This copy is part of the time measured with the pipeline on.
        std::size_t i = 0;
        for (const auto& [key, sample] : decoded) {
            nodes[i++] = sample;
        }
        return p.write_frame(nodes, {});
    };
    const std::uint32_t warmup_limit = 100 * p.states[0].warmup + kFrames;
    for (std::uint32_t i = 0; p.frame_counter == 0; ++i) {
        if (i == warmup_limit || !one_frame()) {
            bench.SkipWithError("frame failed during the warm-up");
            return;
        }
        // Without the pipeline frame_counter stays at 0 and would never end the loop, so one
        // successful decode is enough here.
        if (!with_pipeline) {
            break;
        }
    }
    sim.clear_traffic();
    const std::uint64_t before = QTX::bench::allocation_count();
    for (auto _ : bench) {
        if (!one_frame()) {
            bench.SkipWithError("frame failed");
            break;
        }
    }
    // Here allocations are reported but do not fail the run, because the simulated device and the
    // decode are counted along with the pipeline.
    report_allocations(bench, QTX::bench::allocation_count() - before, false);
    client.stop();
    client.close();
    sim.reset();
}
BENCHMARK(BM_decode_and_pipeline_63_nodes)
    ->ArgName("pipeline")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
