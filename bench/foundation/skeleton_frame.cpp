// One frame of skeleton update: 63 node orientations set, then the per-frame pass from the root.
#include "common/alloc_counter.hpp"
#include "foundation/hierarchy.hpp"

#include <benchmark/benchmark.h>

namespace {

using QTX::track::hierarchy;
using QTX::track::LocalMode;
using QTX::track::transformation_node;
using quaternion = QTX::math::quaternion<double>;

constexpr unsigned long kNodes = 63;

// A chain of five-node limbs under the root, so the walk has depth as well as breadth.
void fill(hierarchy& h) {
    auto& g = h.dag();
    const auto root = boost::add_vertex(transformation_node{}, g);
    h.list()[0] = root;
    auto parent = root;
    for (unsigned long key = 1; key <= kNodes; ++key) {
        transformation_node node;
        node.key = key;
        node.translate = {0, 0.1, 0};
        const auto v = boost::add_vertex(node, g);
        boost::add_edge(key % 5 == 1 ? root : parent, v, g);
        h.list()[key] = v;
        parent = v;
    }
}

void BM_SkeletonFrame(benchmark::State& state) {
    hierarchy h(static_cast<LocalMode>(state.range(0)));
    fill(h);
    h.initialize();
    const quaternion q{0.9238795325112867, 0.0, 0.3826834323650898, 0.0};
    h.apply();
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        for (unsigned long key = 1; key <= kNodes; ++key) {
            h.set_current(key, q);
        }
        benchmark::DoNotOptimize(h.apply());
    }
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(QTX::bench::allocation_count() - before) /
                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SkeletonFrame)->Arg(1)->Arg(5)->ArgName("local_mode");

} // namespace

BENCHMARK_MAIN();
