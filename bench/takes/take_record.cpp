// Recording and playing back a whole suit: 63 nodes with every channel, plain and gzip. The
// writer thread's sustained frame rate, the producer's time per frame and the writer thread's CPU
// share at 100 Hz, the same bytes through zlib directly at the same level, and reading back.
#include "common/alloc_counter.hpp"
#include "common/bench_folder.hpp"
#include "takes/stream/take_reader.hpp"
#include "takes/stream/take_writer.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

using QTX::veltra::take::frame_map;
using QTX::veltra::take::info;
using QTX::veltra::take::reader;
using QTX::veltra::take::writer;

constexpr std::size_t kNodes = 63;
constexpr int kFrames = 3000;
constexpr int kPacedFrames = 300;
// A live frame was just built by the pipeline and sits in cache; the paced run cycles through a
// few frames rather than streaming 100 MB of prepared frames from memory.
constexpr std::size_t kWarmFrames = 8;
constexpr auto kPeriod = std::chrono::milliseconds(10);
// Sensor values come from 16-bit converters: floats on a grid, not arbitrary mantissas.
constexpr double kSensorStep = 1.0 / 4096.0;

// Slow motion plus a little sensor noise on every value of every node.
const std::vector<frame_map>& frames() {
    static const std::vector<frame_map> all = [] {
        std::vector<frame_map> out(kFrames);
        std::uint32_t noise = 12345;
        for (int f = 0; f < kFrames; ++f) {
            for (std::size_t n = 1; n <= kNodes; ++n) {
                QTX::track::basic_data_node<double> node;
                node.key = n;
                node.active = true;
                node.flags = QTX::track::kChannelsAll;
                for (std::size_t i = 0; i < node.values.size(); ++i) {
                    noise = noise * 1664525u + 1013904223u;
                    const double jitter = static_cast<double>(noise >> 29) - 3.5;
                    const double v = std::sin(f * 0.01 * (1.0 + i * 0.03) + n + i) * 2.0;
                    node.values[i] = std::round(v / kSensorStep + jitter) * kSensorStep;
                }
                out[f].emplace(n, node);
            }
        }
        return out;
    }();
    return all;
}

using QTX::bench::bench_folder;

info fresh_record(bool gzip) {
    static int serial = 0;
    info r;
    r.working = bench_folder() / std::to_string(++serial);
    r.stream_path = "data.vStream";
    r.channel_mask = static_cast<int>(QTX::track::kChannelsAll);
    r.flags = gzip ? info::FlagCompressed : 0;
    r.time_step = 0.01;
    for (std::size_t n = 1; n <= kNodes; ++n) {
        r.items.push_back({n, "n" + std::to_string(n), "N", "", 0, ""});
    }
    return r;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto seconds = [](const timeval& v) {
        return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6;
    };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Frames as fast as the producer can hand them over, close included: the writer thread's
// sustained rate (the producer waits only when the thread is 512 KiB behind), and the producer's
// own CPU time per frame.
void BM_WriterThroughput(benchmark::State& state) {
    const bool gzip = state.range(0) != 0;
    const auto& data = frames();
    std::uint64_t bytes = 0;
    double producer = 0;
    for (auto _ : state) {
        const double producer_before = thread_cpu_seconds();
        info r = fresh_record(gzip);
        writer w(r);
        if (!w.open()) {
            state.SkipWithError("open failed");
            return;
        }
        for (std::size_t f = 0; f < data.size(); ++f) {
            w.write_frame(data[f % kWarmFrames]);
        }
        producer += thread_cpu_seconds() - producer_before;
        if (!w.close()) {
            state.SkipWithError("close failed");
            return;
        }
        bytes = 128 + kNodes * 32 + r.num_frame * r.frame_stride;
        state.PauseTiming();
        fs::remove_all(r.working);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["producer_cpu_us"] =
        producer * 1e6 / static_cast<double>(state.iterations() * kFrames);
}
BENCHMARK(BM_WriterThroughput)
    ->ArgName("gzip")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same bytes (header, node records, frames) through zlib directly: deflate at the default
// level with the gzip wrapper, in the same 64 KiB pieces, into a file.
void BM_RawZlibSameBytes(benchmark::State& state) {
    const auto& data = frames();
    std::string stream;
    {
        info r = fresh_record(false);
        writer w(r);
        w.open();
        for (std::size_t f = 0; f < data.size(); ++f) {
            w.write_frame(data[f % kWarmFrames]);
        }
        w.close();
        std::FILE* in = std::fopen((r.working / r.stream_path).c_str(), "rb");
        char buf[65536];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) {
            stream.append(buf, n);
        }
        std::fclose(in);
    }
    const fs::path out_path = bench_folder() / "raw.gz";
    std::vector<unsigned char> out(262144);
    for (auto _ : state) {
        std::FILE* out_file = std::fopen(out_path.c_str(), "wb");
        z_stream z{};
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        for (std::size_t at = 0; at <= stream.size(); at += 65536) {
            const std::size_t piece = std::min<std::size_t>(65536, stream.size() - at);
            z.next_in = reinterpret_cast<Bytef*>(stream.data() + at);
            z.avail_in = static_cast<uInt>(piece);
            const int flush = at + piece >= stream.size() ? Z_FINISH : Z_NO_FLUSH;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                std::fwrite(out.data(), 1, out.size() - z.avail_out, out_file);
            } while (z.avail_out == 0);
            if (flush == Z_FINISH) {
                break;
            }
        }
        deflateEnd(&z);
        std::fclose(out_file);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_RawZlibSameBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

// A live recording's pace, 100 frames a second: the producer's wall time in write_frame (manual
// time) and its CPU time, the most any frame took, allocations after the first frame, and the
// writer thread's share of a core (process CPU time less the producer's own).
void BM_ProducerAt100Hz(benchmark::State& state) {
    const bool gzip = state.range(0) != 0;
    const auto& data = frames();
    double worst = 0;
    double writer_share = 0;
    double cpu_per_frame = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        info r = fresh_record(gzip);
        writer w(r);
        w.open();
        w.write_frame(data[0]);
        const std::uint64_t allocations_before = QTX::bench::allocation_count();
        const double process_before = process_cpu_seconds();
        const double producer_before = thread_cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        auto next = wall_before;
        double spent = 0;
        double spent_cpu = 0;
        for (int f = 1; f <= kPacedFrames; ++f) {
            next += kPeriod;
            std::this_thread::sleep_until(next);
            const double cpu0 = thread_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            w.write_frame(data[static_cast<std::size_t>(f) % kWarmFrames]);
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            spent_cpu += thread_cpu_seconds() - cpu0;
            spent += took;
            worst = std::max(worst, took);
        }
        cpu_per_frame = spent_cpu / kPacedFrames;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        allocations = QTX::bench::allocation_count() - allocations_before;
        const double producer = thread_cpu_seconds() - producer_before;
        writer_share = (process_cpu_seconds() - process_before - producer) / wall;
        state.SetIterationTime(spent / kPacedFrames);
        w.close();
    }
    state.counters["worst_us"] = worst * 1e6;
    state.counters["cpu_us"] = cpu_per_frame * 1e6;
    state.counters["writer_cpu_share"] = writer_share;
    state.counters["allocs"] = static_cast<double>(allocations);
}
BENCHMARK(BM_ProducerAt100Hz)
    ->ArgName("gzip")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

// Reading a recorded take back frame by frame.
void BM_ReadBack(benchmark::State& state) {
    const bool gzip = state.range(0) != 0;
    info r = fresh_record(gzip);
    {
        writer w(r);
        w.open();
        for (const auto& f : frames()) {
            w.write_frame(f);
        }
        w.close();
    }
    for (auto _ : state) {
        reader in(r, 0);
        frame_map frame;
        in.make_data_map(frame);
        std::uint64_t read = 0;
        while (in.read_frame(read, frame)) {
            ++read;
        }
        if (read != kFrames) {
            state.SkipWithError("short read");
            return;
        }
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ReadBack)
    ->ArgName("gzip")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
