/*
 * Measures what it costs to build a log entry and write it to a file as JSON or XML, with one
 * thread and with four writing to the same sink.
 */
#include "foundation/log.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using QTX::log::log;
using QTX::log::log_entry;

// One log file shared by every benchmark thread, as the system log is shared by the process.
log& shared_log(log::format fmt) {
    // The sink is a single static object for both formats, so each call opens it again under the
    // name and format asked for.
    static log sink(log_entry::debug);
    static const std::string dir = std::filesystem::temp_directory_path().string();
    if (!sink.open(dir + "/veltra_bench_log_" + std::to_string(::getpid()) +
                       (fmt == log::xml ? ".xml" : ".json"),
                   fmt)) {
        std::abort();
    }
    return sink;
}

template <log::format Fmt> void log_entries(benchmark::State& state) {
    static log* sink = nullptr;
    // Thread 0 alone opens the file. The others may use the pointer because the benchmark loop
    // starts with a barrier that all threads have to reach.
    if (state.thread_index() == 0) {
        sink = &shared_log(Fmt);
    }
    int i = 0;
    for (auto _ : state) {
        log_entry entry(log_entry::info, 3);
        entry.message << "frame " << i++ << " written by thread " << state.thread_index();
        benchmark::DoNotOptimize(sink->write(entry));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(log_entries, log::json)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(log_entries, log::xml)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
