// The reader thread's own cost per 63-node frame: a bus source of 63 nodes that hands out a
// prepared frame at once, through the reader, the pipeline and the hub. The samples carry their
// orientation, so no filter runs, and the source says it does not orient, so the reader takes
// its heavier path: every node's filter settings refreshed from its configuration each frame.
// What is measured is therefore an upper bound: reader + the fake's frame copy + pipeline
// pass-through + the hub's complete frame.

#include "common/alloc_counter.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/reader/reader_thread.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using QTX::veltra::configuration_node;
using QTX::veltra::shared_data;
using node_t = QTX::track::basic_data_node<double>;

constexpr std::size_t kNodes = 63;
constexpr std::uint32_t kSampleFlags = 0x701; // Gq, a, m, g
// The waiting thread notices the end of a batch only when it is scheduled again. Over 2000 frames
// that hardly counts: three frames too many shift the result by 0.15 %.
constexpr int kFramesPerIteration = 2000;

class instant_source : public QTX::veltra::plugin::implementation<QTX::veltra::source::base> {
public:
    // Builds everything once, so that read_frame only copies. Name and key run in step, "n0" with
    // key 1 up to "n62" with key 63, and the names must match the ends of the source addresses in
    // suit_configuration.
    explicit instant_source(std::atomic<std::uint64_t>& frames) : frames_(frames) {
        for (std::size_t i = 0; i < kNodes; ++i) {
            channels_.push_back("n" + std::to_string(i));
            node_t n;
            n.key = i + 1;
            n.active = true;
            n.flags = kSampleFlags;
            n.values[29] = 1;
            n.values[32] = 1;
            frame_.push_back(n);
        }
    }
    ~instant_source() override = default;

    int get_plugin_api_version() const override { return 400200; }
    std::string get_plugin_name() const override { return "file"; }
    bool is_realtime_source() const override { return false; }
    bool is_accelerometer_source() const override { return false; }
    bool is_bus_source() const override { return true; }
    std::uint64_t get_hardware_version() const override { return 0; }
    double compute_gselect(double) override { return 0; }
    double compute_time_step(double) override { return 0; }
    // The a, m and g bits of kSampleFlags without the 0x1 of Gq, whatever mask is asked for:
    // orientation is not offered here although each sample is flagged as carrying it.
    int compute_channel_mask(int) override { return 0x700; }
    bool connect_to_source(const std::string&,
                           const std::unordered_map<std::string, int>&) override {
        return true;
    }
    bool start_read_from_source(const std::vector<imu_settings_t>&) override { return true; }
    // Never waits and never fails, so the reader runs as fast as its own work allows and stops
    // only when it is closed. Once the caller's vector has 63 elements, resize leaves its storage
    // alone.
    bool read_frame(std::vector<node_t>& nodes) override {
        nodes.resize(frame_.size());
        std::copy(frame_.begin(), frame_.end(), nodes.begin());
        // Counts frames handed out, before the reader has processed them. A batch starts and ends
        // at this same point of the cycle, so the work of each frame in between is included. The
        // release pairs with the acquire loads in the benchmark's wait.
        frames_.fetch_add(1, std::memory_order_release);
        return true;
    }
    bool stop_read_from_source() override { return true; }
    bool close_source() override { return true; }
    bool update_settings(const imu_settings_t&) override { return false; }
    bool flush_stream() override { return false; }
    bool read_eeprom(std::vector<configuration_node>&, std::vector<imu_eeprom_t>&) override {
        return false;
    }
    bool write_eeprom(std::vector<configuration_node>&, std::vector<imu_eeprom_t>&) override {
        return false;
    }
    bool get_channel_list(std::vector<std::string>& names) const override {
        names = channels_;
        return true;
    }
    bool enumerate(std::vector<configuration_node>& nodes) override {
        nodes.clear();
        return false;
    }
    bool get_tree_doc(configuration_node&, std::string&) override { return false; }
    std::string error_string() const override { return {}; }

private:
    // Owned by the benchmark function, which declares it before the reader and joins the reader's
    // thread before returning, so the counter outlives its use here.
    std::atomic<std::uint64_t>& frames_;
    std::vector<std::string> channels_;
    std::vector<node_t> frame_;
};

std::string suit_configuration() {
    std::string text = R"({"type": "node", "id": "default", "items": [)"
                       R"({"type": "node", "id": "Suit", "source": "file://x", "bus": true})";
    for (std::size_t i = 0; i < kNodes; ++i) {
        const std::string id = "n" + std::to_string(i);
        text += R"(, {"type": "node", "id": "N)" + std::to_string(i) +
                R"(", "source": "file://x/)" + id + R"(", "parent": "Suit"})";
    }
    return text + "]}";
}

void BM_ReaderFrame63(benchmark::State& state) {
    auto hub = std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>());
    if (!hub->load_configuration_string(suit_configuration(), false)) {
        state.SkipWithError("configuration refused");
        return;
    }
    QTX::veltra::configuration_node_value suit;
    hub->get_configuration("Suit", suit);
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> published{0};
    // The listener holds a reference to a counter that is destroyed before the hub. Joining the
    // reader's thread on each way out below is what ends the calls in time.
    hub->connect_listener([&published](const shared_data::frame_map&) {
        published.fetch_add(1, std::memory_order_relaxed);
    });
    auto reader = std::make_shared<QTX::veltra::reader_thread>(
        std::make_unique<instant_source>(frames), hub, suit);
    // The lambda keeps its own shared pointer, so the reader lives as long as the thread running
    // it. The body has to be running before start is called on the reader from here.
    std::thread body([reader] { (*reader)(); });
    if (!reader->start()) {
        state.SkipWithError("reader did not start");
        // The thread must be ended and joined even on failure, since destroying a joinable
        // std::thread terminates the program.
        reader->close();
        body.join();
        return;
    }
    std::uint64_t allocations = 0;
    std::uint64_t counted = 0;
    for (auto _ : state) {
        const std::uint64_t from = frames.load(std::memory_order_acquire);
        const std::uint64_t before = QTX::bench::allocation_count();
        const auto start = std::chrono::steady_clock::now();
        // With from at 5000 this waits until 7000 frames have been handed out, yielding so that
        // the reader gets the processor if both share one.
        while (frames.load(std::memory_order_acquire) < from + kFramesPerIteration) {
            std::this_thread::yield();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        allocations += QTX::bench::allocation_count() - before;
        counted += kFramesPerIteration;
        // The time set is that of one frame, not of the batch: 10 ms for 2000 frames is reported
        // as 5 µs.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count() /
                               kFramesPerIteration);
    }
    reader->close();
    body.join();
    state.counters["allocations_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(counted);
    // Read after the join, so the value is final. It covers all frames since the listener was
    // connected, including those before and between the timed batches, and so need not equal the
    // 40,000 frames of the 20 iterations.
    state.counters["published"] = static_cast<double>(published.load());
}
BENCHMARK(BM_ReaderFrame63)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
