// A client's request on the configurable data stream, up to the stream's 1 MiB bound, read the
// way the session reads it on the data loop: time per request, for a request as clients send it
// and for bound-sized ones of many elements (flat, or in groups with attributes).
#include "configuration/configuration.hpp"
#include "services/tcp/session_configurable.hpp"
#include "shared_data/shared_data.hpp"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>

namespace {

using session = QTX::veltra::session_configurable<QTX::veltra::Service::configurable>;

constexpr std::size_t kBound = session::kMaxRequestSize;

// "<configurable stride=...>" and its end around copies of `item` up to the 1 MiB bound.
std::string filled(const std::string& item) {
    const std::string head = "<configurable stride=\"2\" inactive=\"1\">";
    const std::string tail = "</configurable>";
    std::string text = head;
    while (text.size() + item.size() + tail.size() <= kBound) {
        text += item;
    }
    return text + tail;
}

std::string request_of(int shape) {
    switch (shape) {
    case 0:
        return "<configurable stride=\"2\"><Gq/><Lq/><c/><a/></configurable>";
    case 1:
        return filled("<Lq/>");
    default:
        return filled("<group kind=\"x\"><Gq/><Lq/><c/></group>");
    }
}

void BM_ConfigurableRequest(benchmark::State& state) {
    const auto hub =
        std::make_shared<QTX::veltra::shared_data>(std::make_shared<QTX::veltra::configuration>());
    const auto reader = std::make_shared<session>(nullptr, hub);
    const auto text = request_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const bool taken = reader->parse_xml_mode(text);
        if (!taken) {
            state.SkipWithError("request refused");
            break;
        }
        benchmark::DoNotOptimize(reader->selection().index.data());
    }
    state.counters["request_bytes"] = static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) == 0   ? "small"
                   : state.range(0) == 1 ? "1 MiB of leaves"
                                         : "1 MiB of groups");
}

BENCHMARK(BM_ConfigurableRequest)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
