// The remote-bus texts on the streaming path: the form check made on every message drained after
// "stop", the forwarded-state commands written with frames, and the answers matched on the way.
#include "sources/bus_protocol.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace {

namespace bp = QTX::veltra::bus_protocol;

void form_check_of_a_frame(benchmark::State& state) {
    const std::string frame(17 * 4 * 4, '\x3f');
    for (auto _ : state) {
        benchmark::DoNotOptimize(bp::is_json(frame) || bp::is_xml(frame));
    }
}
BENCHMARK(form_check_of_a_frame);

void forwarded_take_command(benchmark::State& state) {
    const bool json = state.range(0) != 0;
    const bp::entries values{{"active", "1"}, {"timestamp", "2024-05-01T10:00:00.000000000Z"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(bp::construct_command(bp::Command::take, json, values));
    }
}
BENCHMARK(forwarded_take_command)->Arg(1)->Arg(0);

void answer_match(benchmark::State& state) {
    const bool json = state.range(0) != 0;
    const std::string answer = bp::construct_state(
        bp::State::Connected, json,
        {{"hostname", "unit7"}, {"uuid", "5a0c8e2e-6f3b-4c1d-9a7e-2b4d6f8a0c1e"}, {"mask", "19"}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(bp::state_match(answer, bp::State::Connected));
    }
}
BENCHMARK(answer_match)->Arg(1)->Arg(0);

void handshake(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        bp::construct_handshake("5a0c8e2e-6f3b-4c1d-9a7e-2b4d6f8a0c1e",
                                "9b2f6c1e-0d4a-4e8b-a3c5-7f1e2d3c4b5a", out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(handshake);

} // namespace

BENCHMARK_MAIN();
