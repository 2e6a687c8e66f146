#pragma once

#include "foundation/log_entry.hpp"
#include "foundation/open_descriptor.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace QTX::veltra {
struct held_name;
}

namespace QTX::log {

// The sink of log entries: a JSON or XML file that is a complete document after every entry, or
// the host's log callback when no usable file is open. An entry the file cannot take (a full
// disk) is taken back whole, leaving the document as it was, and goes to the callback; the next
// entry that fits is preceded by a line saying how many were lost.
class log {
public:
    enum format : std::int32_t { json = 0, xml = 1 };

    explicit log(log_entry::severity threshold);
    ~log();
    log(const log&) = delete;
    log& operator=(const log&) = delete;

    // Starts a new (truncated) log file in place of the current one. False, with the cause in
    // `why` when given, when the file cannot be created or is no regular file (a FIFO, a device,
    // a folder: refused without waiting); the log file open before stays open, and without one
    // entries go to the callback until the next successful open. A file whose empty document cannot
    // be written yet (a full disk) is kept empty as the log: the document's head is written with
    // the first entry that finds room, or at the close, each entry before it counted as lost.
    bool open(const std::string& path, format fmt, std::string* why = nullptr);
    // The same, XML when xml is true and JSON otherwise.
    bool open(const std::string& path, bool as_xml, std::string* why = nullptr) {
        return open(path, as_xml ? xml : json, why);
    }
    // The same for a file opened already (open_for_log) and judged by the caller, not yet
    // emptied; `path` is the name the log is known by.
    bool open(::QTX::veltra::open_descriptor file, const std::string& path, format fmt,
              std::string* why = nullptr);
    // Closes the log file, first writing its head if still missing and saying in it how many
    // entries it lost when it can; false when there was none, it is no document, or it lacks an
    // entry it was given.
    bool close();
    // The path the open log file was opened with; empty when none is open.
    std::string path() const;
    // True when the entry reached the file, else the callback's verdict; false when the entry
    // is above the threshold.
    bool write(const log_entry& entry);

    // The process-wide log, threshold debug; made on first use and never destroyed, so it
    // serves until the process is gone.
    static log& system_log();
    // Hands one message to the host's log callback; true when the callback accepted it.
    static bool service_log(log_entry::severity level, const char* text, int code);

private:
    struct open_file;

    // Writes the document's head when it is still missing; false when it could not be.
    static bool write_head(open_file& file);
    static bool append(open_file& file, const log_entry& entry, const std::string& time);
    // The line about the entries lost since the last one written, when there were any; false
    // when it could not be written either.
    static bool append_lost(open_file& file, const std::string& time);

    log_entry::severity threshold_;
    mutable std::mutex mutex_;
    std::unique_ptr<open_file> file_;
};

// The log file at a held name (foundation/folder_walk.hpp), opened for what the log needs and
// not yet emptied: relative to its held folder without following a link, the very file the walk
// found or, where it found none, a new one made there (O_EXCL); for reading too where it may be,
// so that what it holds can be judged before it is emptied. Closed, with why in `why`, when it
// cannot be opened, is a FIFO (never waited on) or is not what the walk found ("the file was
// replaced while it was opened").
::QTX::veltra::open_descriptor open_for_log(const ::QTX::veltra::held_name& name, std::string& why);

} // namespace QTX::log
