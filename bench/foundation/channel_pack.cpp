// Selecting and packing one 63-node frame the way a streaming consumer does: item mask per node,
// cached value-slot list per item mask, values narrowed to float into the selector's buffer.
#include "common/alloc_counter.hpp"
#include "foundation/data_configurable.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <map>
#include <string>

namespace {

using frame_t = std::map<unsigned long, QTX::track::basic_data_node<double>>;

constexpr unsigned long kNodes = 63;

frame_t make_frame() {
    frame_t frame;
    for (unsigned long key = 1; key <= kNodes; ++key) {
        auto& node = frame[key];
        node.key = key;
        node.active = true;
        node.flags = 0x0FFFFFFF;
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            // Each value tells its origin: node 5, slot 3 holds 5.003, so that a misplaced float
            // is easy to recognise in the buffer.
            node.values[i] = static_cast<double>(key) + static_cast<double>(i) * 0.001;
        }
    }
    return frame;
}

// Looks up the slot list for an item mask and computes it on the first miss. Nodes with equal
// masks share one entry, and the returned reference points into the selector's cache, so no list
// is copied.
const std::vector<unsigned long>& item_list(QTX::track::data_configurable& sel, int item) {
    auto found = sel.item_index.find(item);
    if (found == sel.item_index.end()) {
        found = sel.item_index.emplace(item, kavrelmocap::get_channel_index_list(item)).first;
    }
    return found->second;
}

// Works in two passes: the first adds up how many floats the frame needs, the second writes them.
// Both must derive the same mask for a node, otherwise the output pointer would leave the buffer
// sized in between. The result is a number of floats, not bytes.
std::size_t pack(QTX::track::data_configurable& sel, const frame_t& frame) {
    std::size_t count = 0;
    for (const auto& [key, node] : frame) {
        // A mask of 0 means that nothing is selected from this node; the second pass skips it in
        // the same way, which keeps the count and the writes in step.
        if (const int item = sel.make_item_mask(node)) {
            count += item_list(sel, item).size();
        }
    }
    // For an unchanged frame the size is the same on each call, so the resize needs no new memory
    // after the first one.
    sel.buffer.resize(count * sizeof(float));
    char* out = sel.buffer.data();
    for (const auto& [key, node] : frame) {
        const int item = sel.make_item_mask(node);
        if (item == 0) {
            continue;
        }
        for (const auto i : item_list(sel, item)) {
            const auto v = static_cast<float>(node.values[i]);
            // The buffer holds chars, so the float is copied bytewise instead of being stored
            // through a cast pointer.
            std::memcpy(out, &v, sizeof v);
            out += sizeof v;
        }
    }
    return count;
}

void BM_PackFrame(benchmark::State& state, const std::string& preset) {
    const frame_t frame = make_frame();
    QTX::track::data_configurable sel;
    if (!sel.set_enabled(preset)) {
        state.SkipWithError("selection refused");
        return;
    }
    pack(sel, frame); // buffers and cache exist from here on
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pack(sel, frame));
        benchmark::ClobberMemory();
    }
    const auto allocations = QTX::bench::allocation_count() - before;
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = static_cast<double>(sel.buffer.size());
    state.SetItemsProcessed(state.iterations());
}

void BM_SelectByName(benchmark::State& state) {
    QTX::track::data_configurable sel;
    // The selection text mixes a comma with spaces as separators, so the parse meets both.
    const std::string text = "Gq,Lq la c";
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sel.set_enabled(text));
    }
    // Selecting is done once per session, not per frame; it may allocate.
    state.counters["allocs_per_select"] =
        benchmark::Counter(static_cast<double>(QTX::bench::allocation_count() - before),
                           benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_PackFrame, preview, std::string("preview"));
BENCHMARK_CAPTURE(BM_PackFrame, all, std::string("all"));
BENCHMARK(BM_SelectByName);

} // namespace

BENCHMARK_MAIN();
