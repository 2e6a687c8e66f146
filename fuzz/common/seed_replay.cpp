// Feeds seed inputs to the fuzz targets compiled into this program, each file once, as libFuzzer
// would run them, so the test tree checks every target against its seeds without a libFuzzer
// build of its own:
//   fuzz_seeds TARGET FOLDER...
// A sanitizer report or a crash ends the run; the line before it names the input.
#include "common/seed_replay.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The input in a heap block of its exact size, so a read past its end is reported.
void run_one(const fuzz::entry_point& target, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::cout << "running " << file.string() << " (" << bytes.size() << " bytes)" << std::endl;
    const auto block = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), block.get());
    target.run(block.get(), bytes.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " TARGET FOLDER...\n";
        return 2;
    }
    const std::string_view name = argv[1];
    const auto target = std::find_if(fuzz::entry_points.begin(), fuzz::entry_points.end(),
                                     [&](const fuzz::entry_point& e) { return e.name == name; });
    if (target == fuzz::entry_points.end()) {
        std::cerr << "no fuzz target " << name << '\n';
        return 2;
    }
    std::size_t count = 0;
    for (int i = 2; i < argc; ++i) {
        for (const auto& file : inputs_of(argv[i])) {
            run_one(*target, file);
            ++count;
        }
    }
    if (count == 0) {
        std::cerr << "fuzz_" << name << ": no seeds\n";
        return 1;
    }
    std::cout << "fuzz_" << name << ": " << count << " seeds, nothing found" << std::endl;
    return 0;
}
