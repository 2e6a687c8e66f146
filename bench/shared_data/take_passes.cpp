// The passes over a recorded take, on a synthetic 20-node, 60 s, 100 Hz take: the zero-channel
// clean-up of a gzip take (one channel of every node never leaves its default, so the whole
// take is rewritten), and the offline tracking pass's heap beyond what it held before, against
// the column store's own size (values × frames × 8 bytes).

#include "foundation/whole_file.hpp"
#include "shared_data/plugin/data_stream.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/info/take_default.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>

namespace {

using QTX::veltra::shared_data;
namespace fs = std::filesystem;
namespace take = QTX::veltra::take;

constexpr std::uint64_t kNodes = 20;
constexpr std::uint64_t kFrames = 6000;
// Gq, Lq, la, c, a, m, g: 24 values a frame; lv (3 more) never leaves zero.
constexpr std::uint32_t kChannels = 0x1 | 0x4 | 0x10 | 0x20 | 0x80 | 0x100 | 0x200 | 0x400;
// The 24 moving values and the three of lv that stay zero. The count is kept by hand, so a change
// to the channel mask has to be followed here, or the ratio to the store's size is wrong.
constexpr std::uint64_t kStoreValues = 27;

// mkdtemp writes the final name over the X characters, so the pattern is a local array and not a
// pointer to a literal. The result points into that array and is copied into the path before the
// array goes away.
fs::path make_folder() {
    char pattern[] = "/tmp/veltra-bench-pass-XXXXXX";
    return ::mkdtemp(pattern);
}

// The take, written once by the product's writer; every run works on a fresh copy of it.
take::info write_take(const fs::path& root, int flags) {
    take::info info;
    // The original lies in its own subfolder beside "run", so fresh_copy can delete a used copy
    // without touching it.
    info.working = root / "source";
    info.name = "bench";
    info.uuid = "0b5e7c3a-9a54-4b8e-8f61-0d3c2b1a9e70";
    info.stream_path = take::Default::StreamFileName;
    info.configuration_path = take::Default::ConfigurationFileName;
    info.info_path = take::Default::TakeFileName;
    info.time_step = 0.01;
    info.flags = flags;
    info.channel_mask = static_cast<int>(kChannels);
    QTX::veltra::configuration tree;
    for (std::uint64_t k = 1; k <= kNodes; ++k) {
        const std::string id = "Node" + std::to_string(k);
        QTX::veltra::configuration_node node(id, id, "file://bench");
        QTX::veltra::configuration_node_value slot;
        tree.insert(id, slot, "");
        slot.set(node);
        take::info::channel c;
        c.key = k;
        c.id = c.name = id;
        info.items.push_back(c);
    }
    // The configuration text has to be in the record before the writer is made from it; the same
    // text goes to its own file at the end.
    tree.write_string(info.configuration, false, false);
    auto writer = take::manager::make_writer(info);
    writer->open();
    take::frame_map frame;
    // One map serves all frames: the first frame creates the 20 entries, later ones overwrite
    // them. Indexes that are not assigned below keep their default for the whole take, which is
    // what leaves one channel for the clean-up to find.
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        for (std::uint64_t k = 1; k <= kNodes; ++k) {
            auto& n = frame[k];
            n.key = k;
            n.active = true;
            n.flags = kChannels;
            const double t = 0.01 * static_cast<double>(i);
            // Cosine and sine of one angle, so the squares of each pair sum to 1 in every frame;
            // the offset by k makes the nodes differ.
            n.values[0] = std::cos(t + k);
            n.values[3] = std::sin(t + k);
            n.values[8] = std::cos(t - k);
            n.values[11] = std::sin(t - k);
            for (int v = 15; v < 18; ++v) {
                n.values[v] = std::sin(t * v);
            }
            for (int v = 24; v < 37; ++v) {
                // Rounds to steps of 1/4096: 0.3 becomes 1229/4096, about 0.300049. The low
                // mantissa bits are then zero instead of noise, which matters for how well gzip
                // packs the stream.
                n.values[v] = std::round(std::sin(t * v + k) * 4096) / 4096;
            }
        }
        writer->write_frame(frame);
    }
    // Closed before anything copies the folder, so that no copy misses data still held by the
    // writer.
    writer->close();
    info.save();
    QTX::veltra::string_to_file(info.working / info.configuration_path, info.configuration);
    return info;
}

take::info fresh_copy(const take::info& source, const fs::path& root) {
    take::info copy = source;
    copy.working = root / "run";
    // fs::copy without options fails on a file that already exists, so the previous run has to go
    // first. On the first run there is nothing to remove, which is no error. The same default
    // copies only files directly in the folder, so the take must stay flat.
    fs::remove_all(copy.working);
    fs::copy(source.working, copy.working);
    return copy;
}

void BM_CleanUpGzip(benchmark::State& state) {
    const fs::path root = make_folder();
    const take::info source = write_take(root, take::info::FlagCompressed);
    auto hub = std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>());
    for (auto _ : state) {
        state.PauseTiming();
        // The clean-up rewrites the take it is given, so a second pass over the same folder would
        // find nothing left to remove. The copying is kept out of the measured time.
        const take::info run = fresh_copy(source, root);
        state.ResumeTiming();
        if (!hub->track_take_remove_zero(run)) {
            state.SkipWithError("clean-up failed");
            // Leaves the loop rather than the function, so the temporary folder is still removed.
            break;
        }
    }
    fs::remove_all(root);
}
BENCHMARK(BM_CleanUpGzip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills the positional constraint, as a real tracker would.
class constraint_tracker final
    : public QTX::veltra::plugin::implementation<QTX::veltra::tracker::base> {
public:
    int get_plugin_api_version() const override { return QTX::veltra::plugin::ApiVersion; }
    std::string get_plugin_name() const override { return "bench"; }
    std::string get_plugin_description() const override { return {}; }
    bool supports_hierarchy(QTX::track::hierarchy&) override { return true; }
    bool initialize(QTX::track::hierarchy&, int) override { return true; }
    bool update(frame_map&, bool, const std::string&) override { return true; }
    // Writes 1.0 over each node's range from first up to, but not including, second. A null first
    // means there is no column to fill and the node is skipped.
    bool update_stream(QTX::track::offline::basic_data_stream<double>& stream) override {
        for (auto& [key, node] : stream.node_map) {
            for (double* c = node.c.first; c != nullptr && c != node.c.second; ++c) {
                *c = 1.0;
            }
        }
        return true;
    }
    void reset() override {}
    bool is_enabled() override { return true; }
    int get_priority() override { return 0; }
    std::unique_ptr<QTX::veltra::tracker::base> clone() override {
        return std::make_unique<constraint_tracker>();
    }
    void set_log_callback(log_callback) override {}
};

// Bytes malloc has handed out: uordblks counts those from its arenas, hblkhd the large blocks it
// maps directly. Either one alone would miss part of the pass's memory.
std::size_t heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_OfflinePassMemory(benchmark::State& state) {
    const fs::path root = make_folder();
    const take::info source = write_take(root, take::info::FlagTracking);
    auto hub = std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>());
    hub->insert_tracker(std::make_unique<constraint_tracker>());
    double peak_extra = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const take::info run = fresh_copy(source, root);
        shared_data::tracker_list list;
        hub->copy_tracker_list(list);
        QTX::track::hierarchy skeleton(QTX::track::LocalMarker);
        // Taken after the tracker list and the skeleton exist, so their heap belongs to the
        // baseline and not to the pass.
        const std::size_t before = heap_in_use();
        std::atomic<bool> sampling{true};
        // Starts at the baseline, so the unsigned difference below cannot wrap. Only the sampler
        // writes it while it runs; the main thread reads it after join, which orders the two
        // without a lock.
        std::size_t peak = before;
        std::thread sampler([&] {
            while (sampling.load(std::memory_order_relaxed)) {
                peak = std::max(peak, heap_in_use());
                // A peak shorter than this pause can fall between two samples and go unseen.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        state.ResumeTiming();
        const bool ok = hub->track_take_offline(run, skeleton, list);
        // Joining can take up to one sampler pause, which is not the pass's time. The timer is
        // started again afterwards because the benchmark loop expects it to be running when an
        // iteration ends.
        state.PauseTiming();
        sampling = false;
        sampler.join();
        state.ResumeTiming();
        // Checked only after the join: leaving the loop with the sampler still joinable would end
        // the program.
        if (!ok) {
            state.SkipWithError("offline pass failed");
            break;
        }
        peak_extra = std::max(peak_extra, static_cast<double>(peak - before));
    }
    // 27 × 6000 × 20 × 8 = 25,920,000 bytes, about 24.7 MiB; a peak_over_store of 2 would mean
    // some 49.4 MiB above the baseline.
    const double store = static_cast<double>(kStoreValues * kFrames * kNodes * sizeof(double));
    state.counters["store_MiB"] = store / (1 << 20);
    state.counters["peak_extra_MiB"] = peak_extra / (1 << 20);
    state.counters["peak_over_store"] = peak_extra / store;
    fs::remove_all(root);
}
BENCHMARK(BM_OfflinePassMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
