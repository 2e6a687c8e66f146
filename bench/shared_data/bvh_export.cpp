// Exporting a long take to BVH: a skeleton of 17 joints (a root "Hips" two levels below the
// configuration's top, then a chain of 16, ending in one end site) over 60,000 frames at 100 Hz,
// through the hub's export and the BVH plug-in with its default options, reader and
// decompression included.
#include "common/bench_folder.hpp"
#include "common/bench_take.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kJoints = 17;
constexpr std::uint64_t kFrames = 60000;
// Local orientation and the centre.
constexpr int kChannels = 0x4 | 0x80;

struct export_setup {
    export_setup() {
        folder = QTX::bench::bench_folder() / "data";
        take = folder / "take" / "take.vTake";
        std::vector<QTX::bench::take_node> nodes{{"Suit", "", 0}, {"Hips", "Suit", kChannels}};
        for (std::size_t j = 1; j < kJoints; ++j) {
            nodes.push_back({"Joint" + std::to_string(j), nodes.back().id, kChannels});
        }
        nodes.push_back({"Tip", nodes.back().id, kChannels});
        ok = QTX::bench::write_take(
            take.parent_path(), nodes, kFrames, [](std::uint64_t f, std::size_t n, auto& node) {
                // A slow nod of each joint about its own axis.
                const double half =
                    0.25 * std::sin(0.01 * static_cast<double>(f) + static_cast<double>(n));
                node.values[8] = std::cos(half);
                node.values[9 + n % 3] = std::sin(half);
                node.values[24] = 1;
                node.values[25] = 0.001 * static_cast<double>(f);
                node.values[26] = 0.9;
            });
        hub = QTX::bench::export_hub(folder, "takeout_bvh");
        ok = ok && hub;
    }

    fs::path folder;
    fs::path take;
    std::shared_ptr<QTX::veltra::shared_data> hub;
    bool ok = false;
};

void BM_BvhExport(benchmark::State& state) {
    static export_setup s;
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    const fs::path output = s.folder / "long.bvh";
    for (auto _ : state) {
        auto exporter = s.hub->make_plugin_instance<QTX::veltra::exporter::base>("bvh");
        if (!exporter ||
            !s.hub->export_take(s.take, output, exporter->get_export_options(), 0, exporter)) {
            state.SkipWithError("export failed");
            return;
        }
    }
    // The skeleton is what it claims to be: one root and a chain of joints.
    std::ifstream file(output);
    std::size_t joints = 0;
    for (std::string line; std::getline(file, line) && line != "MOTION";) {
        joints +=
            line.find("ROOT ") != std::string::npos || line.find("JOINT ") != std::string::npos;
    }
    if (joints != kJoints) {
        state.SkipWithError("unexpected skeleton");
        return;
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(output)) / 1e6;
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(kFrames * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BvhExport)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
