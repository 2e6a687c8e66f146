// Tracking a recorded take after the fact with private copies of the hub's trackers: the online
// pass (frame by frame), the offline pass (the whole take in a column store), and the clean-up
// that drops channels which never carried data. A pass writes its result to a temporary file in
// the take folder and moves it over the stream only when it is complete.
#include "configuration/configuration_io.hpp"
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/math_euler.hpp"
#include "foundation/quote.hpp"
#include "foundation/whole_file.hpp"
#include "shared_data/offline_track.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/common/take_stream_scan.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_held_files.hpp"

#include <cmath>
#include <initializer_list>
#include <sys/stat.h>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

using frame_map = std::map<std::uint64_t, track::basic_data_node<double>>;
using data_stream = track::offline::basic_data_stream<double>;

// What the trackers of the online pass read: Gq, la and a.
constexpr int kOnlineReadMask =
    static_cast<int>(track::kChannelGq | track::kChannelLa | track::kChannelAcc);
// Ten times the machine epsilon of double, used as an absolute distance: a value has to lie
// further than this from its reference to count as data.
constexpr double kTolerance = 2.220446049250313e-15;
// g in cm/s² while the trackers see the whole take, and back.
constexpr double kAccelerationToTracker = 980.665;
// The reciprocal of the factor above, so an la of 1 reaches the trackers as 980.665 and is written
// as 1 again.
constexpr double kAccelerationFromTracker = 0.0010197162129779282;
constexpr int kOfflineTrackMode = 7177;
constexpr int kOfflineTrackModeFloor = 7241;
// The setting is in MiB; a missing, zero or negative value leaves the default limit in force.
constexpr const char* kMemoryLimitSetting = "track_offline_memory_limit";
constexpr std::uint64_t kMemoryLimitDefaultMiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

// The reference carries_data compares channels with, except lt.
const track::basic_data_node<double> kDefaultSample{};

fs::path with_suffix(const fs::path& path, const char* suffix) {
    // The suffix is appended to the whole name and does not replace the extension: "a.bin" with
    // ".x" becomes "a.bin.x".
    return fs::path(path.string() + suffix);
}

// The stream a pass writes before it is moved over the take's stream: a new name of the one
// pattern of the system's temporary files, so that what a killed pass leaves is found and removed
// by the next pass, export or start-up. Leftovers of passes that died go first.
fs::path temporary_stream(const take::info& info) {
    std::string why;
    // When the folder cannot be reached only the removal of leftovers is skipped; a name is
    // returned all the same.
    if (const auto stream = take::reach_file(info, info.stream_path, why, false)) {
        remove_stale_temporaries(stream->folder);
    }
    // The result keeps the form of info.stream_path, in the same parent folder, so the later
    // rename stays within the take's folder.
    return info.stream_path.parent_path() /
           temporary_sibling_name(info.stream_path.filename()).filename();
}

// Number of doubles one node needs for one frame: a mask with a four-value and a three-value
// channel gives 7. The offline pass multiplies this by the frame count to size the take.
std::size_t values_per_frame(std::uint32_t mask) {
    std::size_t count = 0;
    for (const auto& c : track::kChannelTable) {
        if ((mask & static_cast<std::uint32_t>(c.bit)) != 0) {
            count += c.last - c.first;
        }
    }
    return count;
}

// A temporary file moved into place (or left where a failed move leaves it, for the next
// clean-up) is no longer one this process writes. Both names are the take's own, used in its
// held folder.
bool rename_file(const take::info& info, const fs::path& from, const fs::path& to) {
    std::string why;
    const bool renamed = take::rename_file(info, from, to, why);
    release_temporary(from);
    if (!renamed) {
        log::log_line(log::log_entry::error, "failed to rename file ",
                      basic_quote(info.working / from), " to ", basic_quote(info.working / to));
    }
    return renamed;
}

// A temporary working file that is gone when the pass ends, unless it was moved into place.
void remove_temporary(const take::info& info, const fs::path& file) {
    std::string why;
    const bool removed = take::remove_file(info, file, why);
    release_temporary(file);
    if (!removed) {
        log::log_line(log::log_entry::error, "failed to remove temporary working file ",
                      basic_quote(info.working / file));
    }
}

void reset_all(shared_data::tracker_list& list) {
    for (auto& t : list) {
        if (t) {
            t->reset();
        }
    }
}

// Adds the product of the factors to sum; false when the product or the sum does not fit.
bool add_product(std::uint64_t& sum, std::initializer_list<std::uint64_t> factors) {
    std::uint64_t product = 1;
    for (const std::uint64_t f : factors) {
        // Checked at every factor, because a product that wrapped around would look small and slip
        // under the memory limit.
        if (__builtin_mul_overflow(product, f, &product)) {
            return false;
        }
    }
    // On overflow sum already holds the wrapped value, so the caller must not go on using it after
    // false.
    return !__builtin_add_overflow(sum, product, &sum);
}

// A take file that counts more frames than its stream holds would size the pass by a number the
// file never backs; such a take is refused before anything is allocated. A longer stream is
// fine: the take file's count decides how much of it is the take.
bool stream_holds_frames(const take::info& info, const take::info& work, std::uint64_t counted) {
    const fs::path stream_file = work.working / work.stream_path;
    take::stream::scan_result held;
    std::string error;
    // The scan reads through a name derived from this descriptor, so the descriptor has to stay
    // open until the scan is done.
    const open_descriptor stream = take::open_file(work, work.stream_path, error);
    if (!stream.is_open() || !take::stream::scan(descriptor_name(stream), held, error)) {
        log::log_line(log::log_entry::error, "failed to read take stream ",
                      basic_quote(stream_file), " for take ", basic_quote(info.working), ", ",
                      error);
        return false;
    }
    // A take counting 500 frames is refused with a stream of 480 and accepted with one of 520.
    if (held.frames < counted) {
        log::log_line(log::log_entry::error, "take ", basic_quote(info.working), " counts ",
                      counted, " frames, its stream ", basic_quote(stream_file), " holds ",
                      held.frames);
        return false;
    }
    return true;
}

// Whether a channel of the sample differs from the default sample (lt from the node's c).
bool carries_data(const track::basic_data_node<double>& node, const track::channel_definition& c) {
    for (auto i = c.first; i < c.last; ++i) {
        // An lt of (0, 10, 0) beside a centre vector of (0, 10, 0) carries no data, though it is
        // not zero. The index i - c.first maps the lt component to the same component of that
        // vector.
        const double reference = c.bit == static_cast<int>(track::kChannelLt)
                                     ? node.values[track::kSlotCenterVector + (i - c.first)]
                                     : kDefaultSample.values[i];
        if (std::abs(node.values[i] - reference) > kTolerance) {
            return true;
        }
    }
    return false;
}

// The values of the channels in mask, copied between a sample and frame i of a stream node.
template <bool ToStream>
void copy_frame(data_stream::stream_node& entry, std::uint64_t frame_index,
                track::basic_data_node<double>& node) {
    std::size_t offset = 0;
    for (const auto& c : track::kChannelTable) {
        // A channel outside the mask takes no room in the column store, so offset must not advance
        // for it.
        if ((entry.channel_mask & static_cast<std::uint32_t>(c.bit)) == 0) {
            continue;
        }
        const std::size_t width = c.last - c.first;
        // Each channel is one block holding all its frames, and the blocks follow one another in
        // table order. With 100 frames, a four-wide channel and then a three-wide one, frame 2 of
        // the second starts at 400 + 2 * 3 = 406.
        double* block = entry.values.data() + offset + frame_index * width;
        if constexpr (ToStream) {
            std::copy_n(node.values.begin() + c.first, width, block);
        } else {
            // Values of channels outside the mask keep what the sample held before.
            std::copy_n(block, width, node.values.begin() + c.first);
        }
        // Steps over the whole block, all frames of it, not just over one frame.
        offset += width * entry.num_frame;
    }
}

// Compares a whole column with a reference that repeats every width values: with width 4, the
// value at index 5 is held against reference[1]. A null reference means zero, and an empty view
// counts as within.
bool within_reference(const data_stream::view& v, std::size_t width, const double* reference) {
    if (v.first == nullptr || v.first == v.second) {
        return true;
    }
    std::size_t i = 0;
    for (const double* p = v.first; p != v.second; ++p, ++i) {
        const double r = reference != nullptr ? reference[i % width] : 0.0;
        if (std::abs(*p - r) > kTolerance) {
            return false;
        }
    }
    return true;
}

} // namespace

// Sets the flags of each sample from the whole column of its node: a group that never leaves its
// reference loses its bits, any other gains them. Only flags in frame change, not the stream, and
// bits outside the groups are left alone. Returns whether any flag changed.
bool remove_zero_streams(const data_stream& stream, frame_map& frame) {
    static constexpr double kIdentity[4] = {1, 0, 0, 0};
    struct group {
        std::uint32_t bits;
        data_stream::view data_stream::stream_node::*view;
        std::size_t width;
        const double* reference;
    };
    // The width matters only where there is a reference to repeat. Quaternions are held against
    // identity, because an unrotated one is (1, 0, 0, 0) and not zero.
    static const group groups[] = {
        {track::kChannelGq, &data_stream::stream_node::Gq, 4, kIdentity},
        {track::kChannelLq, &data_stream::stream_node::Lq, 4, kIdentity},
        {track::kChannelLa, &data_stream::stream_node::la, 3, nullptr},
        {track::kChannelLv, &data_stream::stream_node::lv, 3, nullptr},
        {track::kChannelLt, &data_stream::stream_node::lt, 3, nullptr},
        {track::kChannelCenter, &data_stream::stream_node::c, 4, nullptr},
        {track::kChannelsSensor, &data_stream::stream_node::amg, 1, nullptr},
        {track::kChannelP, &data_stream::stream_node::p, 4, nullptr},
    };
    bool changed = false;
    for (const auto& [key, entry] : stream.node_map) {
        const auto node = frame.find(key);
        // A stream node without a sample in frame has no flags to update.
        if (node == frame.end()) {
            continue;
        }
        std::uint32_t set = node->second.flags;
        for (const auto& g : groups) {
            const auto& v = entry.*(g.view);
            const bool empty = v.first == nullptr || v.first == v.second;
            if (empty || within_reference(v, g.width, g.reference)) {
                set &= ~g.bits;
            } else {
                // Of a, m and g only those that were recorded.
                set |= g.bits == track::kChannelsSensor
                           ? (entry.channel_mask & track::kChannelsSensor)
                           : g.bits;
            }
        }
        if (set != node->second.flags) {
            node->second.flags = set;
            changed = true;
        }
    }
    return changed;
}

take_pass_lock::guard shared_data::lock_take_pass(const fs::path& folder) const {
    return lock_take_pass(take_pass_lock::key_of(folder), folder);
}

// Takes the key from the take's held folder; info.working is the path shown in the log.
take_pass_lock::guard shared_data::lock_take_pass(const take::info& info) const {
    std::string why;
    return lock_take_pass(take_pass_lock::key_of(take::folder_of(info, why), info.working),
                          info.working);
}

// Waits up to 30 seconds for the take and returns an empty guard on timeout, which callers must
// test. track_take keeps its guard while the passes it calls acquire the same key again, so
// acquire has to admit a holder a second time.
take_pass_lock::guard shared_data::lock_take_pass(take_pass_lock::folder_key key,
                                                  const fs::path& shown) const {
    constexpr std::chrono::seconds kPassWait{30};
    auto guard = take_passes.acquire(key, kPassWait);
    if (!guard) {
        log::log_line(log::log_entry::error, "take is busy with another pass, ",
                      basic_quote(shown));
    }
    return guard;
}

// Clones only the first tracker present, in the order insert_tracker sorts them, and appends it to
// list. Returns false when the hub has none.
bool shared_data::copy_tracker_list(tracker_list& list) const {
    auto lock = lock_frame("copy_tracker_list");
    if (!lock) {
        return false;
    }
    for (const auto& t : trackers) {
        if (t) {
            list.push_back(t->clone());
            return true;
        }
    }
    return false;
}

bool shared_data::track_take(const std::string& name, tracker_list& list) {
    const auto found = hold_file(name);
    if (!found) {
        return false;
    }
    // Loaded by its own walk, which is what the pass then uses.
    return track_take_held(take_place(*found, name), list);
}

// Loads the take's definition, nodes and skeleton into locals and runs the pass on those. The keys
// are filled by the load and not used afterwards.
bool shared_data::track_take_held(const take::info& place, tracker_list& list) {
    take::info info;
    configuration nodes;
    track::hierarchy skeleton(track::LocalMarker);
    std::map<std::string, unsigned long, id_less_fn> keys;
    if (!load_take_held(place, info, nodes, skeleton, keys)) {
        return false;
    }
    return track_take(info, skeleton, nodes, list);
}

// Chooses the passes for a take. With track_online set it runs the online pass and then drops
// channels without data; otherwise it runs the offline pass, preceded by the online one if the
// take has no tracking data yet. At least one tracker in the list has to support the skeleton.
bool shared_data::track_take(take::info& info, track::hierarchy& skeleton, configuration&,
                             tracker_list& list) {
    if (list.empty()) {
        return false;
    }
    // Held until the function returns, so no other pass can get at the take between the online
    // pass and the one after it.
    const auto guard = lock_take_pass(info);
    if (!guard) {
        return false;
    }
    bool supported = false;
    for (auto& t : list) {
        if (t && t->supports_hierarchy(skeleton)) {
            supported = true;
            break;
        }
    }
    // Done before the check of supported, so the trackers are reset on the refusing path too.
    reset_all(list);
    if (!supported) {
        return false;
    }
    const fs::path info_file = info.working / info.info_path;
    const auto online_pass = [&]() {
        if (!track_take_online(info, skeleton, list)) {
            log::log_line(log::log_entry::error, "failed to generate Kavrel data for take ",
                          basic_quote(info.working));
            return false;
        }
        // Loaded into a separate object: if the definition cannot be read back, info keeps the
        // values the online pass set in memory.
        take::info reloaded;
        std::string why;
        if (const auto file = take::reach_file(info, info.info_path, why);
            file && reloaded.load(*file, info_file)) {
            info = std::move(reloaded);
        }
        return true;
    };
    int online = 0;
    if (read_system_value<int>("track_online", online) && online > 0) {
        // The second step is skipped when the online pass fails.
        return online_pass() && track_take_remove_zero(info);
    }
    if ((info.flags & take::info::FlagTracking) == 0) {
        if (!online_pass()) {
            return false;
        }
        // Asked again because the online pass sets the flag only if the reader could build its
        // data map, and info may since have been reloaded from the file.
        if ((info.flags & take::info::FlagTracking) == 0) {
            log::log_line(log::log_entry::error,
                          "missing Kavrel online data stream in take required for cleanup",
                          basic_quote(info.working));
            return false;
        }
    }
    if (!track_take_offline(info, skeleton, list)) {
        log::log_line(log::log_entry::error, "failed to clean up Kavrel data for take ",
                      basic_quote(info.working));
        return false;
    }
    return true;
}

// Feeds the recorded frames one by one to the trackers, which work on the same frame map in list
// order, and writes each result to a temporary stream. That stream replaces the take's own only if
// every frame went through. info is updated along the way, even if the pass fails later.
bool shared_data::track_take_online(take::info& info, track::hierarchy& skeleton,
                                    tracker_list& list) {
    const int mode = get_track_mode();
    if (list.empty()) {
        return false;
    }
    const auto guard = lock_take_pass(info);
    if (!guard) {
        return false;
    }
    bool initialized = false;
    for (auto& t : list) {
        // The initialize call stands on the left of the || so that every tracker is initialized,
        // not just those up to the first success.
        initialized = (t && t->initialize(skeleton, mode)) || initialized;
    }
    if (!initialized) {
        reset_all(list);
        return false;
    }

    auto reader = take::manager::make_reader(info, kOnlineReadMask);
    frame_map frame;
    if (reader->make_data_map(frame)) {
        // The offline pass refuses a take whose mask lacks either of these two channels.
        info.channel_mask |= static_cast<int>(track::kChannelLq | track::kChannelCenter);
        info.flags |= take::info::FlagTracking;
        info.start_time = reader->start_time();
        info.end_time = reader->end_time();
        info.num_frame = reader->num_sample();
    }
    // Only the copy points at the temporary stream; info keeps the final name, which the rename
    // needs.
    take::info output = info;
    output.stream_path = temporary_stream(info);
    const fs::path temporary = output.stream_path;

    std::unique_ptr<take::writer_base> writer;
    bool failed = false;
    const std::uint64_t frames = reader->num_sample();
    for (std::uint64_t i = 0; i < frames && !failed; ++i) {
        if (!reader->read_frame(i, frame)) {
            log::log_line(log::log_entry::error, "failed to read sample from take at frame number ",
                          i);
            failed = true;
            break;
        }
        for (auto& t : list) {
            if (!t || !t->is_enabled()) {
                continue;
            }
            if (!t->update(frame, false, std::string())) {
                log::log_line(log::log_entry::error, "failed to call tracker.",
                              t->get_plugin_name(), " plugin update");
                t->reset();
                // The remaining trackers still get this frame; the frame loop ends after it and
                // the temporary file is discarded.
                failed = true;
            }
        }
        // The writer is opened only after the first frame has been tracked, because the flags then
        // include what the trackers added. The stream's mask is the union over all nodes: flags 1
        // and 6 give 7.
        if (i == 0) {
            int mask = 0;
            for (const auto& [key, node] : frame) {
                mask |= static_cast<int>(node.flags);
            }
            output.channel_mask = mask;
            writer = take::manager::make_writer(output);
            if (!writer || !writer->open()) {
                failed = true;
                break;
            }
        }
        if (!writer->write_frame(frame)) {
            failed = true;
            break;
        }
    }
    reader->close();
    // Data may still be flushed on close, so a failed close counts like a failed write and keeps
    // the file from being moved into place.
    if (writer && !writer->close()) {
        failed = true;
    }

    bool result = false;
    if (!failed) {
        if (rename_file(info, temporary, info.stream_path)) {
            // Saved after the rename, so the definition never describes a tracked stream that is
            // not in place yet.
            result = info.save();
            if (!result) {
                log::log_line(log::log_entry::error,
                              "failed to save changes to take definition file ",
                              basic_quote(info.working));
            }
        }
    } else {
        remove_temporary(info, temporary);
    }
    reset_all(list);
    return result;
}

// Reads the take twice: first to find which channels of each node ever carry data, then to write a
// stream with only those flags. A take with nothing to drop is not rewritten. If rewritten is
// given, it receives the definition valid after the call.
bool shared_data::track_take_remove_zero(const take::info& info, take::info* rewritten) const {
    const auto guard = lock_take_pass(info);
    if (!guard) {
        return false;
    }
    auto reader = take::manager::make_reader(info, static_cast<int>(track::kChannelsAll));
    frame_map frame;
    if (!reader->is_open() || !reader->make_data_map(frame)) {
        return false;
    }
    std::map<std::uint64_t, std::uint32_t> informative;
    std::map<std::uint64_t, bool> skipped;
    for (const auto& [key, node] : frame) {
        informative[key] = 0;
        // lt is only judged against c: without c the node keeps what it recorded.
        skipped[key] =
            (node.flags & track::kChannelLt) != 0 && (node.flags & track::kChannelCenter) == 0;
    }
    const std::uint64_t frames = reader->num_sample();
    for (std::uint64_t i = 0; i < frames; ++i) {
        if (!reader->read_frame(i, frame)) {
            return false;
        }
        for (const auto& [key, node] : frame) {
            if (skipped[key]) {
                continue;
            }
            auto& set = informative[key];
            for (const auto& c : track::kChannelTable) {
                const auto bit = static_cast<std::uint32_t>(c.bit);
                // Once a channel has shown data in one frame, it is not compared again in later
                // ones.
                if ((node.flags & bit) != 0 && (set & bit) == 0 && carries_data(node, c)) {
                    set |= bit;
                }
            }
        }
    }
    bool changed = false;
    std::map<std::uint64_t, std::uint32_t> kept;
    for (const auto& [key, node] : frame) {
        std::uint32_t set = informative[key];
        // lt does not stay without c: if c never left its default, lt is dropped as well, whatever
        // it held.
        if ((set & track::kChannelLt) != 0 && (set & track::kChannelCenter) == 0) {
            set &= ~track::kChannelLt;
        }
        // A skipped node keeps all its flags, overriding the result of the scan.
        if (skipped[key]) {
            set = node.flags;
        }
        kept[key] = set;
        changed = changed || set != node.flags;
    }
    if (!changed) {
        if (rewritten != nullptr) {
            *rewritten = info;
        }
        return true;
    }

    take::info output = info;
    output.stream_path = temporary_stream(info);
    int mask = 0;
    for (const auto& [key, set] : kept) {
        // A channel stays in the stream's mask as long as one node still keeps it.
        mask |= static_cast<int>(set);
    }
    output.channel_mask = mask;
    const fs::path temporary = output.stream_path;
    auto writer = take::manager::make_writer(output);
    bool ok = writer && writer->open();
    for (std::uint64_t i = 0; ok && i < frames; ++i) {
        // Starts again at frame 0 with the reader that has already run to the end, so the reader
        // must be able to go back.
        ok = reader->read_frame(i, frame);
        if (!ok) {
            break;
        }
        for (auto& [key, node] : frame) {
            // Set after every read, so the reduced flags hold whatever read_frame leaves there.
            node.flags = kept[key];
        }
        ok = writer->write_frame(frame);
    }
    // The close stands on the left of && so that it also runs after a failure; the same goes for
    // the writer below.
    ok = reader->close() && ok;
    ok = (!writer || writer->close()) && ok;
    if (!ok || !rename_file(info, temporary, info.stream_path)) {
        remove_temporary(info, temporary);
        return false;
    }
    // Set before saving, since the definition would otherwise name the temporary file that has
    // just been moved away.
    output.stream_path = info.stream_path;
    output.copy_time_from(info);
    if (!output.save()) {
        return false;
    }
    if (rewritten != nullptr) {
        *rewritten = std::move(output);
    }
    return true;
}

// Loads the whole take into a column store, lets the trackers work on all frames at once and
// writes the result as a new stream. If a backup exists it is the input, so a repeated pass starts
// from the stream as it was before the first offline pass and not from its own earlier result.
bool shared_data::track_take_offline(const take::info& info, track::hierarchy& skeleton,
                                     tracker_list& list) {
    const auto guard = lock_take_pass(info);
    if (!guard) {
        return false;
    }
    take::info work = info;
    const fs::path backup = with_suffix(info.stream_path, take::Default::StreamBackupSuffix);
    // Looked up in the take's held folder itself: a backup that the search path does not reach
    // must never be taken for missing and overwritten.
    const auto backup_facts = take::file_facts(info, backup);
    // Something of that name that is not a regular file does not count as a backup.
    const bool backup_due = !backup_facts || !S_ISREG(backup_facts->st_mode);
    if (!backup_due) {
        // Only work reads from the backup; info.stream_path remains the place the result is moved
        // to.
        work.stream_path = with_suffix(work.stream_path, take::Default::StreamBackupSuffix);
    }

    auto reader = take::manager::make_reader(work, static_cast<int>(track::kChannelsAll));
    frame_map frame;
    data_stream stream;
    // Has to be set before stream.open and the size check, which both depend on it.
    stream.num_frame = reader->num_sample();
    if (!reader->make_data_map(frame)) {
        reader->close();
        return false;
    }
    if ((info.channel_mask & static_cast<int>(track::kChannelLq)) == 0 ||
        (info.channel_mask & static_cast<int>(track::kChannelCenter)) == 0) {
        log::log_line(log::log_entry::error,
                      "missing local quaternion (Lq) or positional constraint (c) in user "
                      "take stream");
        reader->close();
        return false;
    }
    if (!stream_holds_frames(info, work, stream.num_frame)) {
        reader->close();
        return false;
    }
    // The whole take is held at once: its size is known before anything is allocated.
    std::uint64_t needed = 0;
    // Adds up values times frames times 8 bytes over all nodes: one node with 14 values and 10000
    // frames needs 1120000 bytes.
    for (const auto& [key, node] : frame) {
        if (!add_product(needed,
                         {values_per_frame(node.flags), stream.num_frame, sizeof(double)})) {
            // The largest value exceeds every possible limit, so an overflowing size is refused
            // below.
            needed = UINT64_MAX;
            break;
        }
    }
    std::uint64_t limit_mib = kMemoryLimitDefaultMiB;
    int setting = 0;
    if (read_system_value<int>(kMemoryLimitSetting, setting) && setting > 0) {
        limit_mib = static_cast<std::uint64_t>(setting);
    }
    // The limit cannot overflow: a positive int times 2^20 stays below 2^51.
    if (needed > limit_mib * kMiB) {
        // The need is rounded up, so it never reads as equal to the limit: 1024 MiB and one byte
        // is reported as 1025.
        log::log_line(log::log_entry::error, "offline take tracking needs ",
                      needed / kMiB + (needed % kMiB != 0 ? 1 : 0), " MiB, more than the limit of ",
                      limit_mib, " MiB (", kMemoryLimitSetting, "), for take ",
                      basic_quote(info.working));
        reader->close();
        return false;
    }
    if (!stream.open(frame) || stream.num_frame == 0) {
        reader->close();
        return false;
    }
    for (std::uint64_t i = 0; i < stream.num_frame; ++i) {
        if (!reader->read_frame(i, frame)) {
            reader->close();
            return false;
        }
        for (auto& [key, node] : frame) {
            const auto entry = stream.node_map.find(key);
            if (entry != stream.node_map.end()) {
                copy_frame<true>(entry->second, i, node);
            }
        }
    }
    for (auto& [key, entry] : stream.node_map) {
        // Applied once to the column, after all frames are in. A node without la has a null view
        // and is passed over.
        for (double* v = entry.la.first; v != nullptr && v != entry.la.second; ++v) {
            *v *= kAccelerationToTracker;
        }
    }
    int floor_plane = 0;
    const int mode = read_system_value<int>("floor_plane", floor_plane) && floor_plane > 0
                         ? kOfflineTrackModeFloor
                         : kOfflineTrackMode;
    bool tracked = false;
    for (auto& t : list) {
        if (t && t->initialize(skeleton, mode)) {
            // update_stream stands on the left of || so that every initialized tracker runs. They
            // share one stream, so a later tracker sees what an earlier one wrote.
            tracked = t->update_stream(stream) || tracked;
            t->reset();
        }
    }
    // Closed before the renames below move the file it reads.
    reader->close();
    if (!tracked) {
        return false;
    }
    remove_zero_streams(stream, frame);

    // The stream as it was stays whole: without its backup the pass stops here.
    if (backup_due && !rename_file(info, info.stream_path, backup)) {
        return false;
    }
    take::info output = work;
    output.flags |= 0x4;
    for (auto& [key, node] : frame) {
        const auto entry = stream.node_map.find(key);
        if (entry == stream.node_map.end()) {
            continue;
        }
        node.flags |= entry->second.channel_mask;
        node.active = entry->second.active;
        copy_frame<false>(entry->second, 0, node);
    }
    // The writer needs the full mask when it opens, so the flags are gathered from all nodes
    // beforehand.
    int mask = 0;
    for (const auto& [key, node] : frame) {
        mask |= static_cast<int>(node.flags);
    }
    output.channel_mask = mask;
    output.stream_path = temporary_stream(info);
    const fs::path temporary = output.stream_path;
    auto writer = take::manager::make_writer(output);
    if (!writer || !writer->open()) {
        remove_temporary(info, temporary);
        return false;
    }
    // Read once, so all frames use the same rotation order even if the hub's setting changes
    // during the pass.
    const auto euler = get_euler();
    bool failed = false;
    for (std::uint64_t i = 0; i < stream.num_frame && !failed; ++i) {
        for (auto& [key, node] : frame) {
            const auto entry = stream.node_map.find(key);
            if (entry != stream.node_map.end()) {
                node.flags |= entry->second.channel_mask;
                node.active = entry->second.active;
                copy_frame<false>(entry->second, i, node);
            }
            // The trackers may have changed Lq, so for a node that carries both channels the Euler
            // angles are derived from it again.
            if ((node.flags & track::kChannelLq) != 0 && (node.flags & track::kChannelEuler) != 0) {
                const double* q = &node.values[track::kSlotLq];
                const auto angles = math::quaternion_to_euler(
                    euler.order, math::quaternion<double>{q[0], q[1], q[2], q[3]});
                std::copy(angles.begin(), angles.end(), node.values.begin() + track::kSlotEuler);
            }
            // copy_frame has just refilled la from the stream for a node that has an entry there,
            // so the factor meets each of its values once. The column itself stays in tracker
            // units.
            if ((node.flags & track::kChannelLa) != 0) {
                for (std::size_t v = track::kSlotLa; v < track::kSlotLa + 3; ++v) {
                    node.values[v] *= kAccelerationFromTracker;
                }
            }
        }
        failed = !writer->write_frame(frame);
    }
    // The writer is closed even after a failed frame, and before its file is renamed or removed.
    failed = !writer->close() || failed;
    if (failed || !rename_file(info, temporary, info.stream_path)) {
        remove_temporary(info, temporary);
        return false;
    }
    // Gives output its final name before the comparison, so the definition is saved only when
    // something besides the temporary name differs. A failed save is logged and does not change
    // the result.
    output.stream_path = info.stream_path;
    if (output != info && !output.save()) {
        log::log_line(log::log_entry::error, "failed to save changes to take definition file ",
                      basic_quote(info.working));
    }
    return true;
}

} // namespace QTX::veltra
