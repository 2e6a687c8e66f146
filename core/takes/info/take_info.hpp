#pragma once

#include "foundation/time_point.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace QTX::veltra::take {

// One take: its identity, timing, place, stream layout, files and recorded nodes. A plain value;
// whoever shares one between threads guards it.
class info {
public:
    // One recorded node, in the order of the stream file's node records.
    struct channel {
        std::uint64_t key = 0;
        std::string id;
        std::string name;
        std::string source;
        int channel_mask = 0;
        // Lives in the stream file's node record only.
        std::string uuid;

        bool operator==(const channel&) const = default;
    };

    // Flag bits.
    static constexpr int FlagCompressed = 0x1;
    static constexpr int FlagTracking = 0x2;

    std::uint64_t version = 0;
    std::string uuid;
    std::string name;
    std::string description;
    format::time_point start{};
    format::time_point end{};
    double start_time = 0.0;
    double end_time = 0.0;
    std::string timecode;
    std::array<double, 3> location{};
    std::array<double, 3> geomagnetic{};
    double time_step = 0.0;
    std::uint64_t num_node = 0;
    std::uint64_t num_frame = 0;
    std::uint64_t frame_stride = 0;
    int channel_mask = 0;
    int flags = 0;
    std::filesystem::path working;
    std::filesystem::path stream_path;
    std::filesystem::path configuration_path;
    // The configuration snapshot text; in memory only, never in the information file.
    std::string configuration;
    std::vector<channel> items;
    std::filesystem::path info_path;

    // Every field but the timecode; doubles compare exactly, so a NaN never matches.
    bool operator==(const info& other) const;
    bool operator!=(const info& other) const { return !(*this == other); }

    // Takes the timing of the take this record was rewritten from: frame count, start and end
    // time points, first and last frame times and timecode.
    void copy_time_from(const info& other);

    // The relative path "take" / UTC day / number of the next free take folder under root, or an
    // empty path when none can be had. Creates nothing.
    static std::filesystem::path make_unique_take_folder(const std::filesystem::path& root);
    // Points the record at a new take folder under root and its three fixed file names; leaves
    // the record as it was when no folder name can be had.
    void initialize(const std::filesystem::path& root);
};

} // namespace QTX::veltra::take
