#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace QTX::bench {

// A fresh folder under the system's temporary folder for the files a benchmark writes, removed
// with everything in it at exit. The path itself is never destroyed, so the clean-up can still
// use it.
inline const std::filesystem::path& bench_folder() {
    static const std::filesystem::path* dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "veltra-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(bench_folder(), ec);
        });
        return new std::filesystem::path(pattern);
    }();
    return *dir;
}

} // namespace QTX::bench
