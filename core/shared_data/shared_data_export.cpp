// The job after every stopped take (clean-up, then the automatic export) and the one export
// engine that drives an exporter plug-in over a take.
#include "configuration/configuration_io.hpp"
#include "configuration/path_search.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/log.hpp"
#include "foundation/log_document.hpp"
#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/quote.hpp"
#include "foundation/real_number.hpp"
#include "foundation/whole_file.hpp"
#include "shared_data/auto_export_path.hpp"
#include "shared_data/db/database_work.hpp"
#include "shared_data/export_target.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/export/export_options.hpp"
#include "takes/export/exporter_data.hpp"
#include "takes/export/local_rotation_reader.hpp"
#include "takes/export/masked_reader.hpp"
#include "takes/export/skipping_reader.hpp"
#include "takes/export/take_exporter.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_held_files.hpp"
#include "takes/info/take_recovery.hpp"
#include "takes/stream/take_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

// What a skeleton export reads; a channel stream adds la, a, m, g and temp.
constexpr int kNodeReadMask = static_cast<int>(track::kChannelGq | track::kChannelLq |
                                               track::kChannelEuler | track::kChannelCenter);
constexpr int kStreamReadMask =
    kNodeReadMask |
    static_cast<int>(track::kChannelLa | track::kChannelsSensor | track::kChannelTemp);
constexpr int kOfflineCleanedUp = 0x4;
// A skeleton export writes rotations: a take needs one of these to give them.
constexpr int kRotationChannels =
    static_cast<int>(track::kChannelGq | track::kChannelLq | track::kChannelEuler);
constexpr int kLocalRotationChannels = static_cast<int>(track::kChannelLq | track::kChannelEuler);

// The reader chain of an export: the take reader (whose damage the export reports before it
// starts, see fit_to_stream), the local rotations of a skeleton export of a take that recorded
// none, the mode's channels, and the frames left out. It keeps track of how far the plug-in read
// in the take's frames, to say where a failed export stopped.
struct export_readers {
    std::unique_ptr<take::reader_base> reader;
    take::reader* source = nullptr;
    take::masked_reader* progress = nullptr;
    // The reader handed to the plug-in, to know whether the plug-in still holds it.
    take::reader_base* outer = nullptr;

    // Why the engine could not lay out the take's nodes: the stream's own cause where the reader
    // has one (it is still held: the plug-in has not had it yet).
    std::string layout_failure() const {
        if (!source->error().empty()) {
            return ", the take stream cannot be read: " + source->error();
        }
        return ", its nodes do not match its configuration";
    }

    // ", at frame N of M, <cause>" for a failed export; the objects are the plug-in's to keep or
    // drop, so they are asked only while they are still held. `error` is what errno held when the
    // plug-in gave up (0 for nothing), the system's cause of a write that failed.
    std::string failure(std::uint64_t frames, const std::string& plugin, int error) const {
        std::ostringstream text;
        const bool held = reader.get() == outer && progress != nullptr;
        if (held && progress->read_failed() && progress->failed_frame() < frames) {
            text << " at frame " << progress->failed_frame() << " of " << frames
                 << ", the take stream cannot be read: " << source->error();
        } else if (held && progress->frames_read() == 0 && !source->error().empty()) {
            text << ", the take stream cannot be read: " << source->error();
        } else {
            if (held) {
                text << " after frame " << progress->frames_read() << " of " << frames;
            }
            text << ", the " << plugin << " plug-in could not write the file";
            if (error != 0) {
                text << ": " << std::strerror(error);
            }
        }
        return text.str();
    }
};

export_readers make_export_readers(const take::info& info, bool stream,
                                   const track::hierarchy& skeleton, track::LocalMode local_mode,
                                   math::euler<double>::RotationOrder order,
                                   const std::vector<std::uint64_t>& left_out) {
    const int mask = stream ? kStreamReadMask : kNodeReadMask;
    export_readers out;
    auto source = std::make_unique<take::reader>(info, static_cast<unsigned int>(mask));
    source->log_damage_lines(false);
    out.source = source.get();
    std::unique_ptr<take::reader_base> inner = std::move(source);
    if (!stream && (info.channel_mask & kLocalRotationChannels) == 0) {
        track::hierarchy local(skeleton);
        local.set_local_mode(local_mode);
        inner = std::make_unique<take::local_rotation_reader>(std::move(inner), std::move(local),
                                                              order);
    }
    // The take reader's mask only asks for the derived channels; the plug-in is handed the
    // channels of the mode and no others.
    auto masked =
        std::make_unique<take::masked_reader>(std::move(inner), static_cast<std::uint32_t>(mask));
    out.progress = masked.get();
    out.reader = std::move(masked);
    if (!left_out.empty()) {
        out.reader = std::make_unique<take::skipping_reader>(std::move(out.reader), left_out);
    }
    out.outer = out.reader.get();
    return out;
}

// The files of the take an export reads: its information file, its stream, the stream's backup
// and its configuration, by the names the record gives (the names a recording writes when it
// cannot be read).
void add_take_files(const fs::path& take_file, const take::info* record,
                    std::vector<kept_file>& kept) {
    const fs::path folder = take_file.parent_path();
    const fs::path stream =
        folder / (record != nullptr ? record->stream_path : take::Default::StreamFileName);
    const fs::path snapshot = folder / (record != nullptr ? record->configuration_path
                                                          : take::Default::ConfigurationFileName);
    kept.push_back({take_file, "the take's information file"});
    kept.push_back({stream, "the take's stream file"});
    kept.push_back({fs::path(stream.native() + take::Default::StreamBackupSuffix),
                    "the backup of the take's stream file"});
    kept.push_back({snapshot, "the take's configuration file"});
}

// What the stream of a take holds, as an export reads it: the channels of its nodes (all where
// its head cannot be read, which the reader reports), and the frames left out.
struct stream_facts {
    std::uint32_t channels = track::kChannelsAll;
    std::vector<std::uint64_t> left_out;
};

// A frame holding a value that is not finite in a channel the export reads is damaged: it is
// left out, and said once, since no export writes such a number.
void leave_out_nonfinite(const fs::path& file, const take::info& info,
                         const take::stream::scan_result& found, stream_facts& facts) {
    for (const std::uint64_t frame : found.nonfinite_frames) {
        if (frame < info.num_frame) {
            facts.left_out.push_back(frame);
        }
    }
    if (facts.left_out.empty()) {
        return;
    }
    log::log_line(log::log_entry::warn, "take stream ", basic_quote(file), " is damaged at frame ",
                  facts.left_out.front(), ": its value of channel ",
                  basic_quote(found.nonfinite_channel), " of node ", found.nonfinite_key, " is ",
                  found.nonfinite_value, "; leaving out the ", facts.left_out.size(),
                  " frames holding a value that is not finite, exporting its ",
                  info.num_frame - facts.left_out.size(), " others");
}

// A stream holds fewer whole frames than its take file counts (cut short, or damaged before the
// end of a compressed stream), or its compressed data failed its check: the export hands out the
// frames that read, the record counting only those, and says so once, here. A take file that
// counts none beside a stream that holds some is one whose recording never stopped and whose
// rebuilt take file could not be saved (a full disk, said when it failed): its stream counts.
stream_facts fit_to_stream(take::info& info, std::uint32_t read_mask) {
    const fs::path file = info.working / info.stream_path;
    take::stream::scan_result found;
    std::string error;
    stream_facts facts;
    // Read in the take's held folder, as its readers read it.
    const open_descriptor stream = take::open_file(info, info.stream_path, error);
    if (!stream.is_open() ||
        !take::stream::scan(descriptor_name(stream), found, error, read_mask)) {
        // The reader reports a stream without a readable head.
        return facts;
    }
    facts.channels = 0;
    for (const take::stream::node_record& r : found.records) {
        facts.channels |= r.channel_mask;
    }
    if (info.num_frame == 0) {
        take::fit_to_scan(info, found);
    } else if (found.frames < info.num_frame) {
        log::log_line(log::log_entry::warn, "take stream ", basic_quote(file),
                      " is damaged at frame ", found.frames, ": ", found.stop, "; exporting its ",
                      found.frames, " whole frames of the ", info.num_frame,
                      " its take file counts");
        take::fit_to_scan(info, found);
    } else if (found.check_failed) {
        log::log_line(log::log_entry::warn, "take stream ", basic_quote(file),
                      " is damaged, its check failed once ", found.checked_frames, " of its ",
                      info.num_frame, " frames were read: ", found.stop,
                      "; exporting its frames as they read");
    }
    leave_out_nonfinite(file, info, found, facts);
    return facts;
}

// "failed to export take T to O" and the cause, as an error.
template <typename... Cause>
void refuse_export(const fs::path& take_file, const fs::path& output, const Cause&... cause) {
    log::log_line(log::log_entry::error, "failed to export take ", basic_quote(take_file), " to ",
                  basic_quote(output), cause...);
}

// The names of the channels of a mask as a choice: "Gq, Lq or r".
std::string channel_choice(std::uint32_t mask) {
    std::vector<std::string_view> names;
    for (const track::channel_definition& c : track::kChannelTable) {
        if ((mask & static_cast<std::uint32_t>(c.bit)) != 0) {
            names.push_back(c.name);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            text += i + 1 == names.size() ? " or " : ", ";
        }
        text += names[i];
    }
    return text;
}

// Every time an export writes is a multiple of the take's time step, written with the export's
// decimals. A step that is not finite or below 0 is refused: its times could not be written as
// numbers, or would run backwards. A step of 0, or one so small that it is written as 0, would
// write every time as 0: the take's configuration gives the step, as it does for a stream header
// without one, said once; a take whose configuration gives none that can be written is refused.
bool fit_time_step(take::info& info, const configuration& nodes, int precision,
                   const fs::path& take_file, const fs::path& output) {
    if (!std::isfinite(info.time_step) || info.time_step < 0.0) {
        refuse_export(take_file, output, ", its time step ", info.time_step,
                      " is no finite number of seconds of 0 or more");
        return false;
    }
    format::real_number<double> text(static_cast<std::uint64_t>(precision));
    const auto written_as_zero = [&](double seconds) { return text.to_string(seconds) == "0"; };
    const double given = info.time_step;
    if (!written_as_zero(given)) {
        return true;
    }
    const std::string flaw =
        given == 0.0 ? "which is no positive number"
                     : "which is written as 0 with " + std::to_string(precision) + " decimals";
    const double configured = take::configured_time_step(nodes);
    if (configured <= 0.0 || written_as_zero(configured)) {
        // Worded for a step of 0 as it always was.
        refuse_export(take_file, output, ", its time step is ", given,
                      given == 0.0 ? "" : ", " + flaw + ",", " and its configuration gives none");
        return false;
    }
    log::log_line(log::log_entry::warn, "take file ", basic_quote(take_file),
                  " gives the time step ", given, ", ", flaw, "; the take's configuration gives ",
                  configured, " s, which is taken instead");
    info.time_step = configured;
    return true;
}

} // namespace

fs::path shared_data::open_database_file() {
    fs::path file;
    detail::with_database(db_mutex, db, [&](database& open) {
        database::statement query(open, "PRAGMA database_list;");
        for (const auto& row : query) {
            if (row.get<std::string>(1) == "main") {
                file = row.get<std::string>(2);
            }
        }
        return true;
    });
    return file;
}

std::vector<kept_file> shared_data::export_kept_files(const fs::path& take_file,
                                                      const take::info* record) {
    std::vector<kept_file> kept;
    add_take_files(take_file, record, kept);
    std::vector<kept_file> system = system_kept_files();
    kept.insert(kept.end(), std::make_move_iterator(system.begin()),
                std::make_move_iterator(system.end()));
    return kept;
}

std::vector<kept_file> shared_data::system_kept_files(bool with_log) {
    std::vector<kept_file> kept;
    if (const fs::path database_file = open_database_file(); !database_file.empty()) {
        kept.push_back({database_file, "the open user database"});
        for (const char* sidecar : kDatabaseSideFiles) {
            kept.push_back(
                {fs::path(database_file.native() + sidecar), "a file of the open user database"});
        }
    }
    if (const std::string log_file = QTX::log::log::system_log().path();
        with_log && !log_file.empty()) {
        kept.push_back({log_file, "the log file"});
    }
    std::lock_guard lock(path_mutex);
    if (!lock_file.empty()) {
        kept.push_back({lock_file, "a data folder's lock file", true});
    }
    return kept;
}

std::string shared_data::save_target_refusal(const held_lookup& target) {
    if (std::string refusal = kept_file_refusal(target.held, system_kept_files());
        !refusal.empty()) {
        return refusal;
    }
    return linked_take_file_refusal(target.path);
}

bool shared_data::write_document(const held_lookup& target, const std::string& text) {
    std::string why = save_target_refusal(target);
    if (why.empty() && string_to_file(target.held, text, why)) {
        return true;
    }
    log::log_line(log::log_entry::error, "failed to write file ", basic_quote(target.path), ", ",
                  why);
    return false;
}

bool shared_data::open_system_log(const held_lookup& target, bool as_xml, std::string& why) {
    // What the place is, judged before anything is made there.
    why = kept_file_refusal(target.held, system_kept_files(false));
    if (why.empty() && beside_database(target.held.folder, target.held.leaf)) {
        why = "it is a file SQLite keeps beside a database";
    }
    if (!why.empty()) {
        return false;
    }
    open_descriptor file = QTX::log::open_for_log(target.held, why);
    if (!file.is_open()) {
        return false;
    }
    // What the file opened holds, before the log begins it anew: a database not open yet (a log
    // reaching it would empty it before the start opens it), a document or a take's file.
    if (holds_database(file.get())) {
        why = "it is a database";
    } else if (QTX::log::holds_other_than_log(file.get())) {
        why = "it holds something other than a log, which opening it would empty";
    }
    return why.empty() && QTX::log::log::system_log().open(
                              std::move(file), to_string(target.path),
                              as_xml ? QTX::log::log::xml : QTX::log::log::json, &why);
}

void shared_data::set_lock_file(const fs::path& file) {
    std::lock_guard lock(path_mutex);
    lock_file = file;
}

// Where an export goes: the name its lines show, and the name held below the folder it is made
// in, or why that folder could not be reached.
struct shared_data::export_place {
    fs::path shown;
    const held_name* held = nullptr;
    std::string unreachable;
};

bool shared_data::cleanup_and_export_take(const take::info& info, const std::string& pattern,
                                          std::unique_ptr<exporter::base>& exporter) {
    const auto guard = lock_take_pass(info);
    if (!guard) {
        return false;
    }
    const fs::path take_file = info.working / info.info_path;
    take::info cleaned;
    bool result = track_take_remove_zero(info, &cleaned);
    if (result) {
        hold_rewritten_take(cleaned);
    }
    if (!exporter) {
        return result;
    }
    std::string replaced = pattern;
    try {
        replace_take_placeholders(replaced, info.working);
    } catch (const fs::filesystem_error& e) {
        log::log_line(log::log_entry::error, e.what());
    }
    std::string extension;
    // A file under a search root, existing or not, reached and held there.
    const auto output = hold_path(replaced, true, extension);
    if (!output) {
        log::log_line(log::log_entry::error, "invalid pathname for automatic take export, ",
                      basic_quote(pattern), " mapped to ", basic_quote(replaced));
        return false;
    }
    std::string options = exporter->get_export_options();
    std::string setting;
    if (read_system_value<std::string>("takeout_" + exporter->get_plugin_name() + "_option",
                                       setting)) {
        options = setting;
    }
    // The take is read through the folder it was recorded into, wherever that now lies.
    take::info place;
    place.working = info.working;
    place.info_path = info.info_path;
    place.folder = info.folder;
    // A record that holds no folder (named by a path of the caller's own) has it opened now.
    std::string unheld;
    take::hold_folder(place, unheld);
    result = export_held(place, {output->path, &output->held, {}}, options, 0, exporter);
    if (result) {
        set_state_change(state_change(state_change::Export, to_string(output->path)));
    }
    return result;
}

bool shared_data::export_take(const fs::path& take_file, const fs::path& output,
                              const std::string& options, int mode,
                              std::unique_ptr<exporter::base>& exporter) {
    // The caller's own name: its folder is opened by that name, and the file is made and put in
    // place relative to it; a link at the name is replaced, not followed.
    const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    std::string refusal;
    const open_descriptor start = open_start_folder(folder.string(), refusal);
    const std::string unreachable = start.is_open() ? std::string() : std::strerror(errno);
    walk_options walk;
    const std::string shown = to_string(folder);
    walk.shown = shown;
    walk.follow_last = false;
    const std::optional<held_name> held =
        start.is_open() ? walk_below(start, to_string(output.filename()), walk, refusal)
                        : std::nullopt;
    return export_into(take_file,
                       {output, held ? &*held : nullptr, start.is_open() ? refusal : unreachable},
                       options, mode, exporter);
}

bool shared_data::export_take(const fs::path& take_file, const held_lookup& output,
                              const std::string& options, int mode,
                              std::unique_ptr<exporter::base>& exporter) {
    return export_into(take_file, {output.path, &output.held, {}}, options, mode, exporter);
}

bool shared_data::export_take(const held_lookup& take, const held_lookup& output,
                              const std::string& options, int mode,
                              std::unique_ptr<exporter::base>& exporter) {
    return export_held(take_place(take, take.path), {output.path, &output.held, {}}, options, mode,
                       exporter);
}

bool shared_data::export_into(const fs::path& take_file, const export_place& place,
                              const std::string& options, int mode,
                              std::unique_ptr<exporter::base>& exporter) {
    // One walk reaches the take; all it reads is read through the folder so reached.
    const auto found = hold_file(to_string(take_file));
    take::info unreached;
    unreached.working = take_file.parent_path();
    unreached.info_path = take_file.filename();
    return export_held(found ? take_place(*found, take_file) : unreached, place, options, mode,
                       exporter);
}

bool shared_data::export_held(const take::info& held_take, const export_place& place,
                              const std::string& options, int mode,
                              std::unique_ptr<exporter::base>& exporter) {
    const fs::path& output = place.shown;
    const fs::path take_file = held_take.working / held_take.info_path;
    if (!exporter) {
        return false;
    }
    const auto guard =
        held_take.folder ? lock_take_pass(held_take) : lock_take_pass(take_file.parent_path());
    if (!guard) {
        return false;
    }
    recover_held(held_take);
    take::info record;
    std::string why;
    const auto record_file =
        held_take.folder ? take::reach_file(held_take, held_take.info_path, why) : std::nullopt;
    const bool recorded = record_file && record.load(*record_file, take_file);
    const std::vector<kept_file> kept = export_kept_files(take_file, recorded ? &record : nullptr);
    std::string refusal = export_target_refusal(output, kept);
    if (refusal.empty() && place.held != nullptr) {
        refusal = kept_file_refusal(*place.held, kept);
    }
    if (!refusal.empty()) {
        log::log_line(log::log_entry::error, "failed to export take ", basic_quote(take_file),
                      " to ", basic_quote(output), ", ", refusal);
        return false;
    }
    const take::exporter::param parameters(options);
    const int offered = exporter->get_export_mode();
    if (mode == 0) {
        mode = offered;
    } else if (mode == exporter::ModeNode) {
        const auto all = parameters.find("all");
        if (all != parameters.end() && static_cast<long long>(all->second) > 0 &&
            (offered & (exporter::ModeNode | exporter::ModeStream)) != 0) {
            mode = exporter::ModeNode | exporter::ModeStream;
        }
    }

    {
        int auto_track = 0;
        const bool has_setting = read_system_value<int>("auto_track_take", auto_track);
        if (recorded && (record.flags & kOfflineCleanedUp) == 0 &&
            (!has_setting || auto_track > 0)) {
            tracker_list list;
            if (copy_tracker_list(list) && !list.empty()) {
                track_take_held(held_take, list);
            }
        }
    }

    const std::string name = exporter->get_plugin_name();
    if ((mode & offered) == 0) {
        log::log_line(log::log_entry::error, "export type ", basic_quote(name),
                      " does not support export mode");
        return false;
    }
    take::info info;
    configuration nodes;
    track::hierarchy skeleton(track::LocalMarker);
    take::exporter::id_map keys;
    if (!load_take_held(held_take, info, nodes, skeleton, keys)) {
        return false;
    }
    if (!fit_time_step(info, nodes, exporter::option_precision(parameters), take_file, output)) {
        return false;
    }
    const bool stream = (mode & exporter::ModeStream) != 0;
    const auto read_mask = static_cast<std::uint32_t>(stream ? kStreamReadMask : kNodeReadMask);
    const stream_facts facts = fit_to_stream(info, read_mask);
    // An export that would write no value is none: it needs a channel its mode writes.
    const auto needed = static_cast<std::uint32_t>(stream ? kStreamReadMask : kRotationChannels);
    if ((static_cast<std::uint32_t>(info.channel_mask) & facts.channels & needed) == 0) {
        log::log_line(log::log_entry::error, "failed to export take ", basic_quote(take_file),
                      ", a ", stream ? "channel-stream" : "skeleton", " export needs the channel ",
                      channel_choice(needed), " and the take records none of them");
        return false;
    }
    // A recording that ended before its first frame reached the disk leaves an empty stream:
    // said once here rather than as the readers' failures that would follow.
    if (info.num_frame == 0) {
        refuse_export(take_file, output, ", it holds no frames");
        return false;
    }
    if (facts.left_out.size() >= info.num_frame) {
        refuse_export(take_file, output, ", each of its frames holds a value that is not finite");
        return false;
    }
    // A frame's time is its index times the step: a step too large for the take's length would
    // write its last frames' times as infinity.
    const std::uint64_t last = info.num_frame - 1;
    if (!std::isfinite(info.time_step * static_cast<double>(last))) {
        refuse_export(take_file, output, ", its time step ", info.time_step,
                      " makes the time of its last frame, ", last, ", no finite number");
        return false;
    }
    exporter_data data;
    data.euler = get_euler();
    export_readers readers = make_export_readers(info, stream, skeleton, get_local_mode(),
                                                 data.euler.order, facts.left_out);
    std::unique_ptr<take::reader_base>& reader = readers.reader;
    if (!readers.source->is_open()) {
        log::log_line(log::log_entry::error, "failed to export take ", basic_quote(take_file),
                      " to ", basic_quote(output), readers.layout_failure());
        return false;
    }
    const std::optional<made_export> made = make_export_file(take_file, place);
    if (!made) {
        return false;
    }
    reader->set_rotation_order(data.euler.order);
    take::exporter engine(data, parameters);
    const bool applied =
        engine.apply(info, skeleton, keys, nodes.get_default_node(), made->through, stream, reader);
    // Handed by names that reach the very files judged, which stay open while the plug-in runs.
    const open_descriptor settings_file = open_export_setting(
        {"default/takeout_" + name + ".json", "default/takeout_" + name + ".xml"},
        data.settings_path);
    std::string scene;
    const open_descriptor scene_file = read_system_value<std::string>("scene_path", scene)
                                           ? open_export_setting({scene}, data.scene_path)
                                           : open_descriptor();
    // The plug-in opens the file again by its name, and takes it only if it is still this one.
    data.output_device = made->identity.device;
    data.output_inode = made->identity.inode;
    data.left_out = facts.left_out;
    // What errno holds when the plug-in gives up is the cause of a write that failed.
    errno = 0;
    bool written = false;
    std::string thrown;
    try {
        written = applied && exporter->copy_take_to_state(data, reader) &&
                  exporter->write_state_to_file(data, reader);
    } catch (const std::exception& e) {
        // The plug-in's holder answers whatever it threw with the core's own exception.
        thrown = e.what();
    }
    const int plugin_error = errno;
    // Someone who can write the folder may have moved the file away and put another at its name
    // while the plug-in wrote: only the file made is put in place, and the export succeeds only
    // when the target is that file afterwards (the name may change hands before the rename). All
    // of it happens in the folder held, wherever it has been moved.
    const open_descriptor& folder = place.held->folder;
    const bool ours = written && is_file(folder, made->temporary, made->identity);
    const bool renamed = ours && rename_whole(folder, made->temporary, place.held->leaf);
    if (renamed && is_file(folder, place.held->leaf, made->identity)) {
        return true;
    }
    const int rename_error = errno;
    if (!renamed) {
        ::unlinkat(folder.get(), made->temporary.c_str(), 0);
    }
    release_temporary(made->temporary);
    std::string failure;
    if (!applied) {
        failure = readers.layout_failure();
    } else if (!thrown.empty()) {
        failure = ", the " + name + " plug-in failed: " + thrown;
    } else if (written && (!ours || renamed)) {
        std::ostringstream text;
        text << ", another file was put at the name of its file "
             << basic_quote(output.parent_path() / made->temporary)
             << " before it could be put in place";
        failure = text.str();
    } else if (written) {
        failure = std::string(", it could not be put in place: ") + std::strerror(rename_error);
    } else {
        failure = readers.failure(info.num_frame, name, plugin_error);
    }
    log::log_line(log::log_entry::error, "failed to export take ", basic_quote(take_file), " to ",
                  basic_quote(output), failure);
    return false;
}

std::optional<shared_data::made_export> shared_data::make_export_file(const fs::path& take_file,
                                                                      const export_place& place) {
    const fs::path& output = place.shown;
    std::string cause = place.unreachable;
    made_export made;
    if (place.held != nullptr) {
        // What exports into this folder left when their process died goes before this one adds
        // its own temporary file.
        remove_stale_temporaries(place.held->folder);
        const open_descriptor file = make_temporary_sibling(*place.held, made.temporary);
        struct stat facts {};
        if (file.is_open() && ::fstat(file.get(), &facts) == 0) {
            made.identity = {static_cast<std::uint64_t>(facts.st_dev),
                             static_cast<std::uint64_t>(facts.st_ino)};
            held_name temporary;
            temporary.folder = place.held->folder.duplicate();
            temporary.leaf = made.temporary;
            // Through the held folder; where the system offers no such name, by its path: the
            // plug-in takes only the very file made, wherever that name leads.
            made.through = name_through(temporary);
            made.through_folder = std::move(temporary.folder);
            if (made.through.empty()) {
                made.through = to_string(output.parent_path() / made.temporary);
            }
            return made;
        }
        cause = std::strerror(errno);
        if (file.is_open()) {
            ::unlinkat(place.held->folder.get(), made.temporary.c_str(), 0);
            release_temporary(made.temporary);
        }
    }
    log::log_line(log::log_entry::error, "failed to export take ", basic_quote(take_file), " to ",
                  basic_quote(output), ", no file can be made in ",
                  basic_quote(output.parent_path()), ": ", cause);
    return std::nullopt;
}

open_descriptor shared_data::open_export_setting(const std::vector<std::string>& names,
                                                 std::string& handed) {
    for (const std::string& name : names) {
        const auto found = hold_config_file(name);
        if (!found) {
            continue;
        }
        const auto& facts = found->held.facts;
        if (!facts || !S_ISREG(facts->st_mode)) {
            continue;
        }
        std::string why;
        open_descriptor file = open_held(found->held, O_RDONLY, why);
        const std::string through = descriptor_name(file);
        if (file.is_open() && ::access(through.c_str(), F_OK) == 0) {
            handed = through;
            return file;
        }
    }
    return open_descriptor();
}

} // namespace QTX::veltra
