#include "takes/info/take_recovery.hpp"

#include "configuration/configuration.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "foundation/regular_file.hpp"
#include "foundation/whole_file.hpp"
#include "takes/common/take_stream_scan.hpp"
#include "takes/info/take_default.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace QTX::veltra::take {

namespace {

using log_entry = log::log_entry;

constexpr const char* kUnstopped = "the recording ended without its stop";
constexpr int kMaxAsideNames = 1000;

bool is_present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A record for a take without its information file: the stream's head, and the ids and names
// of the configuration snapshot taken when the recording started.
bool record_from_stream(const fs::path& folder, info& record, std::string& error) {
    std::string text;
    const fs::path snapshot = folder / Default::ConfigurationFileName;
    auto nodes = std::make_shared<configuration>();
    if (!file_to_string(snapshot, text) || !nodes->read_string(text)) {
        error = "its configuration snapshot " + to_string(snapshot) + " cannot be read";
        if (const std::string kind = irregular_kind(snapshot); !kind.empty()) {
            error += ": it is " + kind + ", not a regular file";
        }
        return false;
    }
    const fs::path stream = folder / Default::StreamFileName;
    std::string cause;
    if (!record.load_stream(stream, nodes, cause)) {
        error = "its stream " + to_string(stream) + " " + cause;
        return false;
    }
    return true;
}

// A stream that is no regular file (a FIFO, a device) is never opened to be read; the take is
// left as it is, and a line says so, since nothing else would.
bool refuse_irregular_stream(const fs::path& info_file, const info& record) {
    const fs::path stream = record.working / record.stream_path;
    const std::string kind = irregular_kind(stream);
    if (kind.empty()) {
        return false;
    }
    log::log_line(log_entry::warn, "take file ", basic_quote<fs::path>(info_file),
                  " is left as it is: its stream ", basic_quote<fs::path>(stream), " is ", kind,
                  ", not a regular file");
    return true;
}

bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Why an information file that is there does not load.
std::string unreadable_cause(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        return ec.message();
    }
    return size == 0 ? "it is empty" : "it holds no take document that can be read";
}

// Moves the file to the first free name "NAME.damaged-N" beside it; false (logged) when it
// cannot be moved.
bool keep_aside(const fs::path& file, fs::path& aside) {
    for (int n = 1; n <= kMaxAsideNames; ++n) {
        aside = file;
        aside += Default::DamagedMark + std::to_string(n);
        if (is_present(aside)) {
            continue;
        }
        std::error_code ec;
        fs::rename(file, aside, ec);
        if (!ec) {
            return true;
        }
        log::log_line(log_entry::error, "failed to keep unreadable take file ",
                      basic_quote<fs::path>(file), " aside as ", basic_quote<fs::path>(aside), ", ",
                      ec.message());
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
void restore_set_aside_stream(const fs::path& stream) {
    fs::path aside = stream;
    aside += Default::StreamBackupSuffix;
    if (is_present(stream) || !is_plain_file(aside)) {
        return;
    }
    std::error_code ec;
    fs::rename(aside, stream, ec);
    if (ec) {
        log::log_line(log_entry::error, "failed to restore take stream ",
                      basic_quote<fs::path>(stream), " from ", basic_quote<fs::path>(aside), ", ",
                      ec.message());
        return;
    }
    log::log_line(log_entry::warn, "restored take stream ", basic_quote<fs::path>(stream), " from ",
                  basic_quote<fs::path>(aside),
                  ": an offline pass ended before it "
                  "wrote the stream anew");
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
    if (!stream::scan(record.working / record.stream_path, scan, error)) {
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
    const fs::path folder = info_file.parent_path();
    restore_set_aside_stream(folder / Default::StreamFileName);
    const bool present = is_present(info_file);
    info record;
    std::string error;
    if (present && record.load(info_file)) {
        // The pass sets aside whatever stream the take file names.
        restore_set_aside_stream(record.working / record.stream_path);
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
    if (info_file.filename() != Default::TakeFileName ||
        !is_present(folder / Default::StreamFileName) || (present && !is_plain_file(info_file))) {
        return recovery::intact;
    }
    const std::string unreadable = present ? unreadable_cause(info_file) : std::string();
    if (record_from_stream(folder, record, error) && count_stream_frames(record, error) &&
        record.num_frame == 0) {
        error = "its stream holds no whole frame";
    }
    if (!error.empty()) {
        log::log_line(
            log_entry::error, "failed to rebuild take file ", basic_quote<fs::path>(info_file),
            ", ", present ? "which cannot be read (" + unreadable + "), " : std::string(), error);
        return recovery::failed;
    }
    record.info_path = info_file.filename();
    if (!present) {
        return save_rebuilt(record, info_file, kUnstopped);
    }
    // The unreadable file is the user's to look at: it is kept under a name of its own, never
    // removed.
    fs::path aside;
    if (!keep_aside(info_file, aside)) {
        return recovery::failed;
    }
    return save_rebuilt(record, info_file,
                        "the file could not be read (" + unreadable + "), it is kept as " +
                            to_string(aside.filename()));
}

std::size_t recover_takes(const fs::path& root) {
    std::size_t rebuilt = 0;
    try {
        std::error_code ec;
        const fs::path takes = root / Default::TypeName;
        remove_stale_temporaries(takes);
        for (const fs::directory_entry& day : fs::directory_iterator(takes, ec)) {
            if (!day.is_directory(ec)) {
                continue;
            }
            remove_stale_temporaries(day.path());
            for (const fs::directory_entry& take : fs::directory_iterator(day.path(), ec)) {
                if (!take.is_directory(ec)) {
                    continue;
                }
                remove_stale_temporaries(take.path());
                // Without the usual stream, the take file may name another one a pass set aside.
                const fs::path info_file = take.path() / Default::TakeFileName;
                if ((is_present(take.path() / Default::StreamFileName) || is_present(info_file)) &&
                    recover_take(info_file) == recovery::rebuilt) {
                    ++rebuilt;
                }
            }
        }
    } catch (const fs::filesystem_error& e) {
        log::log_line(log_entry::error, e.what());
    }
    return rebuilt;
}

} // namespace QTX::veltra::take
