// Encoding one 63-node frame for the monitor's clients: the WebSocket float32 frame message
// (default "Lq,c" selection, 2016 bytes of payload) and the Maya data frame that answers a poll.
// Neither may allocate per frame once the stream is set up.
#include "common/alloc_counter.hpp"
#include "net/monitor/maya_mocap.hpp"
#include "net/monitor/websocket_layout.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

constexpr std::uint64_t kNodes = 63;

// Keys run from 1 to kNodes, and each value encodes its key and index: node 3 holds 3.002 at index
// 2. The frame is fully populated before timing starts, so building the map costs the loops
// nothing.
QTX::io::frame_map make_frame() {
    QTX::io::frame_map frame;
    for (std::uint64_t key = 1; key <= kNodes; ++key) {
        auto& node = frame[key];
        node.key = key;
        node.active = true;
        node.flags = 0x0fffffff;
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            node.values[i] = static_cast<double>(key) + static_cast<double>(i) * 0.001;
        }
    }
    return frame;
}

// The caller must sample before right ahead of its loop, because everything allocated since then
// is charged to the frames. kAvgIterations divides the difference by the iteration count, so one
// allocation in each pass reports 1 and a loop that allocates nothing reports 0.
void report_allocations(benchmark::State& state, std::uint64_t before, std::size_t bytes) {
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(QTX::bench::allocation_count() - before),
                           benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}

void BM_WebSocketFrame(benchmark::State& state) {
    const auto frame = make_frame();
    QTX::track::data_configurable selection;
    selection.set_enabled(std::string("Lq,c"));
    selection.set_all(true);
    QTX::io::detail::websocket_layout layout;
    std::vector<char> message;
    // This first fill runs before the allocation count is sampled, so growing message to its full
    // size is not charged to the loop. The layout is prepared once, and the loop only refills the
    // same vector.
    if (!layout.prepare(frame, selection, 0) || !layout.fill(frame, selection, 0, message)) {
        state.SkipWithError("layout refused the frame");
        return;
    }
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(layout.fill(frame, selection, 0, message));
        benchmark::ClobberMemory();
    }
    report_allocations(state, before, message.size());
}

void BM_MayaDataFrame(benchmark::State& state) {
    boost::asio::io_context context;
    QTX::io::channel_map channels;
    for (std::uint64_t key = 1; key <= kNodes; ++key) {
        channels[key] = QTX::io::channel_info{key, "node" + std::to_string(key), "", true};
    }
    // The socket is never connected and context is never run, so the benchmark measures command
    // handling without network traffic.
    auto maya = std::make_shared<QTX::io::maya_mocap>(
        std::make_unique<QTX::io::session>(boost::asio::ip::tcp::socket(context), nullptr, nullptr),
        channels, true);
    std::vector<char> reply;
    const std::vector<char> body;
    maya->process_command(4, body, reply);
    const auto frame = make_frame();
    maya->write_frame(frame);
    // One untimed reply lets the reply vector reach its size before counting starts. The loop then
    // repeats the command against the one frame stored above.
    maya->process_command(5, body, reply);
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(maya->process_command(5, body, reply));
        benchmark::ClobberMemory();
    }
    report_allocations(state, before, reply.size());
}

void BM_MayaStoreFrame(benchmark::State& state) {
    boost::asio::io_context context;
    auto maya = std::make_shared<QTX::io::maya_mocap>(
        std::make_unique<QTX::io::session>(boost::asio::ip::tcp::socket(context), nullptr, nullptr),
        QTX::io::channel_map{}, true);
    const auto frame = make_frame();
    // The first store happens outside the count, so the loop measures replacing a frame that is
    // already held. No message is built here, which is why the reported size is 0.
    maya->write_frame(frame);
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(maya->write_frame(frame));
    }
    report_allocations(state, before, 0);
}

BENCHMARK(BM_WebSocketFrame);
BENCHMARK(BM_MayaDataFrame);
BENCHMARK(BM_MayaStoreFrame);

} // namespace

BENCHMARK_MAIN();
