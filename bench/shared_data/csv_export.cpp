// Exporting a long take to CSV: a 17-node take of 60,000 frames at 100 Hz (about 14 million
// numbers) in the channel-stream layout through the hub's export and the CSV plug-in, reader and
// decompression included; and the number text alone, the plug-in's formatter against iostream
// formatting of the same values, whose outputs must be byte-identical.
#include "common/bench_folder.hpp"
#include "common/bench_take.hpp"
#include "common/number_text.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <filesystem>
#include <ios>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QTX::veltra::shared_data;

constexpr std::size_t kNodes = 17;
constexpr std::uint64_t kFrames = 60000;
// Gq, la, a, m, temp: 14 values per node, 239 numbers a row with the time.
constexpr int kChannels = 0x1 | 0x10 | 0x100 | 0x200 | 0x800;
constexpr std::size_t kValues[] = {0, 1, 2, 3, 15, 16, 17, 28, 29, 30, 31, 32, 33, 37};
// Sensor values come from 16-bit converters: floats on a grid, not arbitrary mantissas.
constexpr double kSensorStep = 1.0 / 4096.0;

double value(std::uint64_t frame, std::size_t node, std::size_t slot) {
    const double v = std::sin(static_cast<double>(frame) * 0.01 * (1.0 + slot * 0.03) +
                              static_cast<double>(node + slot)) *
                     2.0;
    return std::round(v / kSensorStep) * kSensorStep;
}

// The take and a hub whose data folder holds it and the CSV plug-in.
struct export_setup {
    export_setup() {
        folder = QTX::bench::bench_folder() / "data";
        take = folder / "take" / "take.vTake";
        std::vector<QTX::bench::take_node> nodes;
        for (std::size_t n = 1; n <= kNodes; ++n) {
            nodes.push_back({"Node" + std::to_string(n), "", kChannels});
        }
        ok = QTX::bench::write_take(
            take.parent_path(), nodes, kFrames, [](std::uint64_t f, std::size_t n, auto& node) {
                for (const std::size_t slot : kValues) {
                    node.values[slot] = static_cast<float>(value(f, n + 1, slot));
                }
            });
        hub = QTX::bench::export_hub(folder, "takeout_csv");
        ok = ok && hub;
    }

    fs::path folder;
    fs::path take;
    std::shared_ptr<shared_data> hub;
    bool ok = false;
};

export_setup& setup() {
    static export_setup s;
    return s;
}

void BM_CsvExportStream(benchmark::State& state) {
    auto& s = setup();
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    const fs::path output = s.folder / "long.csv";
    for (auto _ : state) {
        auto exporter = s.hub->make_plugin_instance<QTX::veltra::exporter::base>("csv");
        if (!exporter || !s.hub->export_take(s.take, output, "", 2, exporter)) {
            state.SkipWithError("export failed");
            return;
        }
    }
    const double numbers = static_cast<double>(kFrames * (kNodes * std::size(kValues) + 1));
    state.counters["numbers"] = numbers;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(output)) / 1e6;
    state.counters["numbers_per_s"] = benchmark::Counter(
        numbers * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CsvExportStream)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

// The values of the take as the reader gives them (floats widened), one row after the other.
const std::vector<double>& numbers() {
    static const std::vector<double> all = [] {
        std::vector<double> out;
        out.reserve(kFrames * (kNodes * std::size(kValues) + 1));
        for (std::uint64_t f = 0; f < kFrames; ++f) {
            out.push_back(0.01 * static_cast<double>(f));
            for (std::size_t n = 1; n <= kNodes; ++n) {
                for (const std::size_t slot : kValues) {
                    out.push_back(static_cast<float>(value(f, n, slot)));
                }
            }
        }
        return out;
    }();
    return all;
}

std::string format_with_plugin(const std::vector<double>& values) {
    const QTX::veltra::exporter::number_text text(6);
    std::string out;
    out.reserve(values.size() * 10);
    for (const double v : values) {
        text.append(out, v);
        out += ',';
    }
    return out;
}

// Fixed notation through a stream, then trailing zeros and a bare point cut, an exact zero "0".
std::string format_with_iostream(const std::vector<double>& values) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream.setf(std::ios::fixed, std::ios::floatfield);
    stream.precision(6);
    std::string out;
    out.reserve(values.size() * 10);
    for (const double v : values) {
        if (v == 0) {
            out += "0,";
            continue;
        }
        stream.str(std::string());
        stream << v;
        std::string text = stream.str();
        const auto last = text.find_last_not_of('0');
        if (last != std::string::npos && last != 0) {
            text.resize(text[last] == '.' ? last : last + 1);
        }
        out += text;
        out += ',';
    }
    return out;
}

template <std::string (*Format)(const std::vector<double>&)>
void BM_NumberText(benchmark::State& state) {
    const auto& values = numbers();
    if (format_with_plugin(values) != format_with_iostream(values)) {
        state.SkipWithError("the two formatters disagree");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Format(values));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK_TEMPLATE(BM_NumberText, format_with_plugin)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_NumberText, format_with_iostream)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
