// One console request "return 1" and its reply over loopback, the console service on a loop
// thread of its own as on the core thread: the latency a console client sees, p50 and p99.
#include "common/latency.hpp"
#include "common/loop_thread.hpp"
#include "lua/lua_state.hpp"
#include "net/wire/sdk_client.hpp"
#include "services/service_tcp_configurable.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Runs the console server's context on a second thread while a blocking client on the benchmark
// thread times each write, execution and reply read as one sample, then reports percentiles over
// all samples.
void BM_ConsoleRoundTrip(benchmark::State& state) {
    boost::asio::io_context context(1);
    // Without the guard, run() would return as soon as the context had no work left.
    auto guard = boost::asio::make_work_guard(context);
    auto lua = std::make_shared<QTX::veltra::lua_state>();
    auto server =
        std::make_shared<QTX::veltra::console_server>(context.get_executor(), lua, "127.0.0.1", 0);
    server->start();
    std::thread loop([&] { context.run(); });

    QTX::io::sdk_client client;
    client.read_timeout = std::chrono::seconds(10);
    client.write_timeout = std::chrono::seconds(10);
    std::string reply;
    // Port 0 let the system choose, so the real port is asked for here. The first read takes the
    // greeting, which would otherwise be mistaken for the first reply.
    if (!client.connect("127.0.0.1", std::to_string(server->local_endpoint().port())) ||
        !client.read(reply)) {
        // No return here: the timed loop then runs zero times and the shutdown below is still
        // reached.
        state.SkipWithError("no console");
    }
    std::vector<double> micros;
    micros.reserve(100000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The length 3 is explicit because the reply starts with a zero byte, which would end a
        // plain C string at once.
        if (!client.write("return 1") || !client.read(reply) ||
            reply != std::string("\0"
                                 "1\n",
                                 3)) {
            state.SkipWithError("bad reply");
            break;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    QTX::bench::report_percentiles(state, micros);
    QTX::bench::stop_loop(context, guard, loop, [&] { server->stop(); });
}

BENCHMARK(BM_ConsoleRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
