#include "takes/info/take_recovery.hpp"

#include "configuration/configuration.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "foundation/regular_file.hpp"
#include "foundation/whole_file.hpp"
#include "takes/common/take_stream_scan.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_held_files.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace QTX::veltra::take {

namespace {

using log_entry = log::log_entry;

constexpr const char* kUnstopped = "the recording ended without its stop";
constexpr int kMaxAsideNames = 1000;

// The take folder a recovery works in: its held descriptor and its name in lines (a record of
// only its folder and working).
bool is_present(const info& place, const fs::path& name) {
    return file_facts(place, name).has_value();
}

bool is_plain_file(const info& place, const fs::path& name) {
    const auto facts = file_facts(place, name);
    return facts && S_ISREG(facts->st_mode);
}

// What stands at the take's file name when it is no regular file ("a FIFO"), links judged and
// followed as a read would; empty else.
std::string kind_at(const info& place, const fs::path& name) {
    std::string why;
    const auto file = reach_file(place, name, why);
    return file && file->facts ? irregular_kind(file->facts->st_mode) : std::string();
}

// A record for a take without its information file: the stream's head, and the ids and names
// of the configuration snapshot taken when the recording started.
bool record_from_stream(const info& place, info& record, std::string& error) {
    std::string text;
    std::string why;
    const fs::path snapshot = place.working / Default::ConfigurationFileName;
    auto nodes = std::make_shared<configuration>();
    const auto file = reach_file(place, Default::ConfigurationFileName, why);
    if (!file || !file_to_string(*file, text, why) || !nodes->read_string(text)) {
        error = "its configuration snapshot " + to_string(snapshot) + " cannot be read";
        if (const std::string kind = kind_at(place, Default::ConfigurationFileName);
            !kind.empty()) {
            error += ": it is " + kind + ", not a regular file";
        }
        return false;
    }
    const fs::path stream = place.working / Default::StreamFileName;
    std::string cause;
    const open_descriptor opened = open_file(place, Default::StreamFileName, cause);
    if (!opened.is_open()) {
        error = "its stream " + to_string(stream) + " cannot be read: " + cause;
        return false;
    }
    if (!record.load_stream(opened, stream, nodes, cause)) {
        error = "its stream " + to_string(stream) + " " + cause;
        return false;
    }
    record.folder = place.folder;
    return true;
}

// A stream that is no regular file (a FIFO, a device) is never opened to be read; the take is
// left as it is, and a line says so, since nothing else would.
bool refuse_irregular_stream(const fs::path& info_file, const info& record) {
    const fs::path stream = record.working / record.stream_path;
    const std::string kind = kind_at(record, record.stream_path);
    if (kind.empty()) {
        return false;
    }
    log::log_line(log_entry::warn, "take file ", basic_quote<fs::path>(info_file),
                  " is left as it is: its stream ", basic_quote<fs::path>(stream), " is ", kind,
                  ", not a regular file");
    return true;
}

// Why an information file that is there does not load.
std::string unreadable_cause(const info& place, const fs::path& name) {
    const auto facts = file_facts(place, name);
    if (!facts) {
        return std::strerror(ENOENT);
    }
    return facts->st_size == 0 ? "it is empty" : "it holds no take document that can be read";
}

// Moves the file to the first free name "NAME.damaged-N" beside it; false (logged) when it
// cannot be moved.
bool keep_aside(const info& place, const fs::path& name, fs::path& aside) {
    const fs::path file = place.working / name;
    for (int n = 1; n <= kMaxAsideNames; ++n) {
        aside = name;
        aside += Default::DamagedMark + std::to_string(n);
        if (is_present(place, aside)) {
            continue;
        }
        std::string why;
        if (rename_file(place, name, aside, why)) {
            return true;
        }
        log::log_line(log_entry::error, "failed to keep unreadable take file ",
                      basic_quote<fs::path>(file), " aside as ",
                      basic_quote<fs::path>(place.working / aside), ", ", why);
        return false;
    }
    log::log_line(log_entry::error, "failed to keep unreadable take file ",
                  basic_quote<fs::path>(file), " aside, ", kMaxAsideNames,
                  " damaged copies are kept beside it already");
    return false;
}

// An offline pass sets the stream aside (its name with StreamBackupSuffix) before it writes the
// new one; one that died between the two left the take without its frames. The set-aside stream
// goes back where the take has none; one beside a stream is the pass's kept original.
void restore_set_aside_stream(const info& place, const fs::path& name) {
    fs::path aside = name;
    aside += Default::StreamBackupSuffix;
    if (is_present(place, name) || !is_plain_file(place, aside)) {
        return;
    }
    const fs::path stream = place.working / name;
    std::string why;
    if (!rename_file(place, aside, name, why)) {
        log::log_line(log_entry::error, "failed to restore take stream ",
                      basic_quote<fs::path>(stream), " from ",
                      basic_quote<fs::path>(place.working / aside), ", ", why);
        return;
    }
    log::log_line(log_entry::warn, "restored take stream ", basic_quote<fs::path>(stream), " from ",
                  basic_quote<fs::path>(place.working / aside),
                  ": an offline pass ended before it "
                  "wrote the stream anew");
}

// The names in a held folder.
std::vector<std::string> names_in(const open_descriptor& folder) {
    std::vector<std::string> names;
    const int listed = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (entries == nullptr) {
        if (listed >= 0) {
            ::close(listed);
        }
        return names;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(entries);
    return names;
}

// A folder below a held one, reached by the walk's rule; none when it is no folder.
std::optional<held_name> folder_below(const open_descriptor& folder, const fs::path& shown,
                                      const std::string& name, uid_t owner) {
    const std::string shown_text = shown.string();
    walk_options options;
    options.shown = shown_text;
    options.owner = owner;
    std::string why;
    auto held = walk_below(folder, name, options, why);
    if (!held || !held->facts || !S_ISDIR(held->facts->st_mode) || !held->object.is_open()) {
        return std::nullopt;
    }
    return held;
}

recovery save_rebuilt(info& record, const fs::path& info_file, const std::string& why) {
    if (!record.save()) {
        return recovery::failed;
    }
    log::log_line(log_entry::warn, "rebuilt take file ", basic_quote<fs::path>(info_file),
                  " from its stream, ", record.num_frame, " frames: ", why);
    return recovery::rebuilt;
}

} // namespace

bool count_stream_frames(info& record, std::string& error) {
    stream::scan_result scan;
    const open_descriptor stream = open_file(record, record.stream_path, error);
    if (!stream.is_open() || !stream::scan(descriptor_name(stream), scan, error)) {
        return false;
    }
    fit_to_scan(record, scan);
    return true;
}

void fit_to_scan(info& record, const stream::scan_result& scan) {
    record.num_frame = scan.frames;
    record.num_node = scan.records.size();
    record.frame_stride = scan.fields.frame_stride;
    for (const stream::node_record& r : scan.records) {
        for (info::channel& c : record.items) {
            if (c.key == r.key) {
                c.channel_mask = static_cast<int>(r.channel_mask);
            }
        }
    }
    if (scan.timed) {
        record.start_time = scan.first_time;
        record.end_time = scan.last_time;
    } else {
        // A time step that is not finite (a damaged record) gives no end time either.
        record.start_time = 0.0;
        record.end_time = scan.frames > 0 && std::isfinite(record.time_step)
                              ? static_cast<double>(scan.frames - 1) * record.time_step
                              : 0.0;
    }
    const double span = record.end_time - record.start_time;
    if (span >= 0.0 && span < 1.0e9) {
        record.end = record.start + std::chrono::round<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(span));
    }
}

recovery recover_take(const fs::path& info_file) {
    std::string why;
    open_descriptor folder = open_start_folder(info_file.parent_path().string(), why);
    if (!folder.is_open()) {
        return recovery::intact;
    }
    return recover_take(folder, info_file.parent_path(), info_file.filename());
}

recovery recover_take(const open_descriptor& folder, const fs::path& working,
                      const fs::path& name) {
    info place;
    place.working = working;
    place.folder = std::make_shared<const open_descriptor>(folder.duplicate());
    const fs::path info_file = working / name;
    restore_set_aside_stream(place, Default::StreamFileName);
    const bool present = is_present(place, name);
    info record;
    std::string error;
    std::string why;
    const auto held = present ? reach_file(place, name, why) : std::nullopt;
    if (held && record.load(*held, info_file)) {
        // The pass sets aside whatever stream the take file names.
        restore_set_aside_stream(record, record.stream_path);
        if (record.num_frame != 0) {
            return recovery::intact;
        }
        if (refuse_irregular_stream(info_file, record)) {
            return recovery::failed;
        }
        // A take that recorded nothing, or whose stream never got its head, has nothing more.
        if (!count_stream_frames(record, error) || record.num_frame == 0) {
            return recovery::intact;
        }
        return save_rebuilt(record, info_file, kUnstopped);
    }
    // Only the file a recording writes is made anew, and only beside a stream; something that is
    // no file at its place is not ours to move.
    if (name != Default::TakeFileName || !is_present(place, Default::StreamFileName) ||
        (present && !is_plain_file(place, name))) {
        return recovery::intact;
    }
    const std::string unreadable = present ? unreadable_cause(place, name) : std::string();
    if (record_from_stream(place, record, error) && count_stream_frames(record, error) &&
        record.num_frame == 0) {
        error = "its stream holds no whole frame";
    }
    if (!error.empty()) {
        log::log_line(
            log_entry::error, "failed to rebuild take file ", basic_quote<fs::path>(info_file),
            ", ", present ? "which cannot be read (" + unreadable + "), " : std::string(), error);
        return recovery::failed;
    }
    record.info_path = name;
    if (!present) {
        return save_rebuilt(record, info_file, kUnstopped);
    }
    // The unreadable file is the user's to look at: it is kept under a name of its own, never
    // removed.
    fs::path aside;
    if (!keep_aside(place, name, aside)) {
        return recovery::failed;
    }
    return save_rebuilt(record, info_file,
                        "the file could not be read (" + unreadable + "), it is kept as " +
                            to_string(aside.filename()));
}

std::size_t recover_takes(const fs::path& root) {
    std::string why;
    const fs::path takes = root / Default::TypeName;
    const open_descriptor folder = open_start_folder(takes.string(), why);
    return folder.is_open() ? recover_takes(folder, takes) : 0;
}

std::size_t recover_takes(const open_descriptor& takes, const fs::path& shown) {
    struct stat facts {};
    if (::fstat(takes.get(), &facts) != 0) {
        return 0;
    }
    // Every folder below is reached by the rule of the take folder's owner, never by a path.
    const uid_t owner = facts.st_uid;
    std::size_t rebuilt = 0;
    remove_stale_temporaries(takes);
    for (const std::string& day_name : names_in(takes)) {
        const auto day = folder_below(takes, shown, day_name, owner);
        if (!day) {
            continue;
        }
        remove_stale_temporaries(day->object);
        const fs::path day_shown = shown / day_name;
        for (const std::string& take_name : names_in(day->object)) {
            auto take = folder_below(day->object, day_shown, take_name, owner);
            if (!take) {
                continue;
            }
            remove_stale_temporaries(take->object);
            info place;
            place.working = day_shown / take_name;
            place.folder = std::make_shared<const open_descriptor>(std::move(take->object));
            // Without the usual stream, the take file may name another one a pass set aside.
            if ((is_present(place, Default::StreamFileName) ||
                 is_present(place, Default::TakeFileName)) &&
                recover_take(*place.folder, place.working, Default::TakeFileName) ==
                    recovery::rebuilt) {
                ++rebuilt;
            }
        }
    }
    return rebuilt;
}

} // namespace QTX::veltra::take
