#pragma once

#include "foundation/log_entry.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
    // `why` when given, when the file cannot be created, is no regular file (a FIFO, a device, a
    // folder: refused without waiting) or its empty document cannot be written; entries then go
    // to the callback until the next successful open.
    bool open(const std::string& path, format fmt, std::string* why = nullptr);
    // The same, XML when xml is true and JSON otherwise.
    bool open(const std::string& path, bool as_xml, std::string* why = nullptr) {
        return open(path, as_xml ? xml : json, why);
    }
    // Closes the log file, first saying in it how many entries it lost when it can; false when
    // there was none or it lacks an entry it was given.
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

    static bool append(open_file& file, const log_entry& entry, const std::string& time);
    // The line about the entries lost since the last one written, when there were any; false
    // when it could not be written either.
    static bool append_lost(open_file& file, const std::string& time);

    log_entry::severity threshold_;
    mutable std::mutex mutex_;
    std::unique_ptr<open_file> file_;
};

} // namespace QTX::log
