#pragma once

#include "foundation/open_descriptor.hpp"
#include "foundation/time_point.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace QTX::veltra {
class configuration;
struct held_name;
} // namespace QTX::veltra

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
    // The take's folder, held open (O_PATH) from its making or loading to its last write: every
    // file of the take is reached relative to it (takes/info/take_held_files.hpp), never by
    // walking `working` again, which names it in lines only. Shared by the record's copies; none
    // for a record named by a path of the caller's own, whose folder is opened by that path.
    std::shared_ptr<const open_descriptor> folder;

    // Every field but the timecode and the held folder; doubles compare exactly, so a NaN never
    // matches.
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
    // The relative path "take" / UTC day of today's take folders.
    static std::filesystem::path take_day_folder();
    // Makes the next free take folder in `day`, the held folder reached as root / `day_folder`
    // (take_day_folder's), and points the record at it, holding it open; false, with a line
    // saying why, when none can be made. Made with mkdirat and held without following a link,
    // so the folder held is the one made.
    bool initialize(const held_name& day, const std::filesystem::path& root,
                    const std::filesystem::path& day_folder);

    // Writes the take information document to working / info_path (info_path defaults to
    // "take.vTake"), replacing an earlier file whole or not at all. A record without channels is
    // refused: its document could not be read back.
    bool save();
    // Reads an information document; working and info_path then name the file read, whatever the
    // document says.
    bool load(const std::filesystem::path& path);
    // The same for a file reached and held by a walk (`path` names it): read through its held
    // folder, which the record then holds as the take's folder.
    bool load(const held_name& file, const std::filesystem::path& path);
    // Reads a JSON or legacy XML information document held in memory. Any document that is not a
    // well-formed take document, a value that cannot be converted, or a file path that leaves the
    // take's folder gives false and leaves the record as it was.
    bool load_string(const std::string& text);
    // Rebuilds the record from a stream file's header and node records, taking ids, names and
    // sources from the configuration's nodes. A header's time step that is not a positive number
    // (damage) gives way, with a warning, to the configuration's, as a recording takes it (the
    // largest of its active nodes); without one the stream is refused, so no record ever holds a
    // time that is not finite. False when the stream cannot be read or is refused, with the cause
    // in `error` where it is asked for, worded to follow the stream's name ("cannot be read: ...").
    bool load_stream(const std::filesystem::path& path,
                     const std::shared_ptr<veltra::configuration>& nodes);
    bool load_stream(const std::filesystem::path& path,
                     const std::shared_ptr<veltra::configuration>& nodes, std::string& error);
    // The same for a stream already open (reached in its held folder); `path` names it in lines
    // and gives working and stream_path.
    bool load_stream(const open_descriptor& stream, const std::filesystem::path& path,
                     const std::shared_ptr<veltra::configuration>& nodes, std::string& error);

private:
    // load_stream of the stream the system opens by the name `opened`.
    bool load_stream_named(const std::string& opened, const std::filesystem::path& path,
                           const std::shared_ptr<veltra::configuration>& nodes, std::string& error);
};

// The time step a recording with this configuration takes: the largest of its active nodes'; 0
// when none has one.
double configured_time_step(const veltra::configuration& nodes);

// The time step a file of a take gives (`file` names it in the warning, "take stream \"...\""),
// or, in place of one that is not a positive number, its configuration's as a recording takes it
// (the largest of its active nodes), said once; 0 when neither is usable.
double time_step_or_configured(const std::string& file, double given,
                               const veltra::configuration& nodes);

} // namespace QTX::veltra::take
