#pragma once

#include "configuration/configuration_log_capture.hpp"
#include "foundation/file_size_limit.hpp"
#include "takes/info/take_info.hpp"
#include "takes/stream/take_frame.hpp"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/resource.h>

namespace take_test {

namespace fs = std::filesystem;
using config_test::log_capture;

// Channel bits as take files store them.
namespace channel {
inline constexpr std::uint32_t kGq = 0x1;
inline constexpr std::uint32_t kGdq = 0x2;
inline constexpr std::uint32_t kLq = 0x4;
inline constexpr std::uint32_t kR = 0x8;
inline constexpr std::uint32_t kLa = 0x10;
inline constexpr std::uint32_t kLt = 0x40;
inline constexpr std::uint32_t kC = 0x80;
inline constexpr std::uint32_t kA = 0x1000;
inline constexpr std::uint32_t kDt = 0x10000;
inline constexpr std::uint32_t kSystime = 0x40000;
} // namespace channel

// Today's day folder name, as take folders are made under it.
inline std::string utc_day() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[16];
    std::strftime(text, sizeof(text), "%F", &utc);
    return text;
}

// A fresh folder per test, removed afterwards.
class temp_folder_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "veltra-takes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
};

inline std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios_base::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The system's gzip program accepts the file as one whole gzip stream.
inline bool gzip_accepts(const fs::path& path) {
    const std::string command = "gzip -t '" + path.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

inline bool have_gzip_program() {
    return std::system("gzip --version > /dev/null 2>&1") == 0;
}

using test_support::file_size_limit;

// A record for a take in `folder` of `nodes` channels (keys 1, 2, ...) and 10 ms frames.
inline QTX::veltra::take::info take_record(const fs::path& folder, std::size_t nodes, int mask,
                                           int flags = 0) {
    QTX::veltra::take::info r;
    r.working = folder;
    r.stream_path = "data.vStream";
    r.channel_mask = mask;
    r.flags = flags;
    r.time_step = 0.01;
    for (std::size_t n = 1; n <= nodes; ++n) {
        r.items.push_back({n, "node" + std::to_string(n), "Node", "bus://x", 0, ""});
    }
    return r;
}

// A frame of `nodes` active nodes (keys 1, 2, ...) carrying `mask`, with values that differ per
// node, slot and frame and that float32 cannot hold exactly.
inline QTX::veltra::take::frame_map make_frame(std::size_t nodes, std::uint32_t mask,
                                               std::uint64_t index) {
    QTX::veltra::take::frame_map frame;
    for (std::size_t n = 1; n <= nodes; ++n) {
        QTX::track::basic_data_node<double> node;
        node.key = n;
        node.active = true;
        node.flags = mask;
        node.reserved = static_cast<std::uint32_t>(0x100 + n);
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            node.values[i] = static_cast<double>(index) * 0.1 + static_cast<double>(n) / 3.0 +
                             static_cast<double>(i) / 7.0;
        }
        frame.emplace(n, node);
    }
    return frame;
}

} // namespace take_test
