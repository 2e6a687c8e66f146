/*
 * Times the conversions between Euler angles, rotation matrices and quaternions, and the product
 * of two quaternions. Each benchmark prepares its input, reads the allocation count, runs its loop
 * and hands the earlier count to a shared report that works out allocations per operation. The
 * count has to be read after the preparation, or the setup would be charged to the loop.
 */
#include "common/alloc_counter.hpp"
#include "foundation/math_euler.hpp"
#include "foundation/math_quaternion.hpp"
#include "foundation/math_rotation_matrix.hpp"

#include <benchmark/benchmark.h>
#include <cmath>

namespace {

using quat = QTX::math::quaternion<double>;

void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(QTX::bench::allocation_count() - before),
                           benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

void BM_QuaternionCompose(benchmark::State& state) {
    quat acc{};
    // The step has unit length, as 0.6 and 0.8 square to a sum of 1, so the running product
    // neither grows nor fades over many iterations beyond rounding.
    const quat step{std::cos(0.001), std::sin(0.001) * 0.6, 0.0, std::sin(0.001) * 0.8};
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        acc = acc * step;
        benchmark::DoNotOptimize(acc);
    }
    report_allocations(state, before);
}

void BM_MatrixToQuaternion(benchmark::State& state) {
    const auto m = QTX::math::euler_to_matrix(QTX::math::vector<double>{0.3, -1.1, 2.4});
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        auto q = QTX::math::matrix_to_quaternion(m);
        benchmark::DoNotOptimize(q);
    }
    report_allocations(state, before);
}

void BM_EulerToQuaternion(benchmark::State& state) {
    QTX::math::vector<double> angles{0.3, -1.1, 2.4};
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        // Marking the angles as touched keeps the compiler from computing the conversion once and
        // moving it out of the loop.
        benchmark::DoNotOptimize(angles);
        auto q = QTX::math::matrix_to_quaternion(QTX::math::euler_to_matrix(angles));
        benchmark::DoNotOptimize(q);
    }
    report_allocations(state, before);
}

void BM_QuaternionToEuler(benchmark::State& state) {
    const quat q = QTX::math::matrix_to_quaternion(
        QTX::math::euler_to_matrix(QTX::math::vector<double>{0.3, -1.1, 2.4}));
    int order = 0;
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        auto angles = QTX::math::quaternion_to_euler(order, q);
        benchmark::DoNotOptimize(angles);
        // Cycles through orders 0 to 5, so the reported time is an average over the six.
        order = (order + 1) % 6;
    }
    report_allocations(state, before);
}

BENCHMARK(BM_QuaternionCompose);
BENCHMARK(BM_MatrixToQuaternion);
BENCHMARK(BM_EulerToQuaternion);
BENCHMARK(BM_QuaternionToEuler);

} // namespace

BENCHMARK_MAIN();
