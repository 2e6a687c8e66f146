// Writes the fixture take into <data folder>/<take folder> with the product's own take writer,
// and beside it "playback.vNode", the configuration that plays it back from the data folder:
//   make_fixture_take tests/data takes/fixture

#include "tools/fixture_take.hpp"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_fixture_take <data folder> <take folder under it>\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::filesystem::path relative = std::filesystem::path(argv[2]).lexically_normal();
    if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") {
        std::cerr << "the take folder must lie under the data folder\n";
        return 2;
    }
    const std::filesystem::path folder = root / relative;
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) {
        std::cerr << "refusing to write over " << folder << "\n";
        return 1;
    }
    const std::string source = "file://" + relative.generic_string() + "/take.vTake";
    if (!fixture_take::write_take(folder) ||
        !fixture_take::write_configuration(folder / "playback.vNode", source, {"1", "2", "3"})) {
        std::cerr << "failed to write the fixture take into " << folder << "\n";
        return 1;
    }
    return 0;
}
