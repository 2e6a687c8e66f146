#include "foundation/log.hpp"

#include "foundation/folder_walk.hpp"
#include "foundation/logger_callback.hpp"
#include "foundation/regular_file.hpp"
#include "foundation/time_point.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace QTX::log {

// An open log file. Its document ends at `end`, just after the closing text that follows the
// last whole entry; the file is cut back to there whenever an entry could not be written whole.
struct log::open_file {
    open_file(format kind, std::string name) : fmt(kind), path(std::move(name)) {}
    ~open_file() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;

    std::string_view tail() const {
        return fmt == xml ? detail::xml_log_tail : detail::json_log_tail;
    }

    int fd = -1;
    format fmt = json;
    std::string path;
    off_t end = 0;
    std::uint64_t count = 0;
    // The entries not written since the last one that was, and the cause of the last failure.
    std::uint64_t lost = 0;
    int lost_cause = 0;
    // Whether some entry given to the file is missing from it, told or not.
    bool lacks_entries = false;
    // The document's head is not written yet (a full disk when it was opened): the file is left
    // empty until it can be.
    bool headless = true;
};

log::log(log_entry::severity threshold) : threshold_(threshold) {}

log::~log() = default;

namespace {

std::string cause_text(int error) {
    return std::generic_category().message(error);
}

// Writes all of text at offset; 0, or the errno of the failure.
int write_at(int fd, std::string_view text, off_t offset) {
    while (!text.empty()) {
        const ssize_t written = ::pwrite(fd, text.data(), text.size(), offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : ENOSPC;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return 0;
}

// The log's file is made readable by all, as it always was.
constexpr mode_t kLogMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

// The cause of a refused open of a log file. A FIFO in the log's place would hold the open until
// some reader came (the start-up and every thread that logs with it): opened without waiting, it
// answers ENXIO and is named for what it is.
std::string open_refusal(int error) {
    return error == ENXIO ? ::QTX::veltra::irregular_refusal(S_IFIFO) : cause_text(error);
}

// Opens path for the log, made when missing, without emptying it; closed with the cause when
// it cannot be. The open never waits; O_NONBLOCK means nothing to the regular file kept.
::QTX::veltra::open_descriptor open_for_writing(const std::string& path, std::string& why) {
    ::QTX::veltra::open_descriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kLogMode));
    if (!fd.is_open()) {
        why = open_refusal(errno);
    }
    return fd;
}

// Empties an opened file to begin the log in it; false with the cause when it is no regular
// file: a device or a folder takes no document that grows entry by entry, and is neither taken
// as the log nor emptied.
bool take_empty(const ::QTX::veltra::open_descriptor& fd, std::string& why) {
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        why = "the file is not a regular file";
        return false;
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        why = cause_text(errno);
        return false;
    }
    return true;
}

// Writes text over the file's closing text: 0 with the document ending after it, or the errno
// of the failure with the document as it was. What was written of a failed text is cut off and
// the closing text it may have overwritten put back; the blocks that text lies in stay the
// file's, so putting it back needs no room on a full disk.
int put(int fd, off_t& end, std::string_view text, std::string_view tail) {
    const off_t at = end - static_cast<off_t>(tail.size());
    const int error = write_at(fd, text, at);
    if (error == 0) {
        end = at + static_cast<off_t>(text.size());
        return 0;
    }
    if (::ftruncate(fd, end) == 0) {
        write_at(fd, tail, at);
    }
    return error;
}

std::string head_text(log::format fmt) {
    std::ostringstream head;
    if (fmt == log::xml) {
        log_entry::init_xml(head);
    } else {
        log_entry::init_json(head);
    }
    return head.str();
}

std::string now_text() {
    return ::QTX::format::systime_to_string(std::chrono::system_clock::now());
}

} // namespace

bool log::open(const std::string& path, format fmt, std::string* why) {
    std::string cause;
    ::QTX::veltra::open_descriptor file = open_for_writing(path, cause);
    if (!file.is_open()) {
        if (why != nullptr) {
            *why = cause;
        }
        return false;
    }
    return open(std::move(file), path, fmt, why);
}

bool log::open(::QTX::veltra::open_descriptor file, const std::string& path, format fmt,
               std::string* why) {
    auto next = std::make_unique<open_file>(fmt, path);
    std::string cause;
    std::unique_ptr<open_file> previous;
    // Held from before the file is emptied: the path may be the open log's own file (or a link
    // to it), and an entry written through the old descriptor after that would land past the new
    // document's end.
    std::lock_guard lock(mutex_);
    // The file given up is left a document, as a close leaves it: before the new one is emptied,
    // which may be the same file.
    if (file_ && file_->fd >= 0) {
        write_head(*file_);
    }
    if (!take_empty(file, cause)) {
        // A refused file (a folder, a FIFO, no permission) takes nothing from the log that is
        // open: it goes on, where a later open of its own name would have to begin it anew.
        if (why != nullptr) {
            *why = cause;
        }
        return false;
    }
    next->fd = file.release();
    // A disk with no room for the head now may have some later: the file stays the log.
    write_head(*next);
    previous = std::exchange(file_, std::move(next));
    return true; // the previous file closes here, complete as it stands
}

bool log::close() {
    const std::string time = now_text();
    std::unique_ptr<open_file> closing;
    {
        std::lock_guard lock(mutex_);
        closing = std::move(file_);
    }
    if (!closing || closing->fd < 0) {
        return false;
    }
    const bool whole = write_head(*closing);
    if (whole) {
        append_lost(*closing, time);
    }
    const int fd = std::exchange(closing->fd, -1);
    return ::close(fd) == 0 && whole && !closing->lacks_entries;
}

std::string log::path() const {
    std::lock_guard lock(mutex_);
    return file_ && file_->fd >= 0 ? file_->path : std::string();
}

bool log::write_head(open_file& file) {
    if (!file.headless) {
        return true;
    }
    const std::string text = head_text(file.fmt);
    if (const int error = write_at(file.fd, text, 0); error != 0) {
        // What part of it was written is taken back: the file stays empty, not half a head.
        [[maybe_unused]] const int cut = ::ftruncate(file.fd, 0);
        file.lost_cause = error;
        return false;
    }
    file.end = static_cast<off_t>(text.size());
    file.headless = false;
    return true;
}

bool log::append(open_file& file, const log_entry& entry, const std::string& time) {
    std::ostringstream text;
    if (file.fmt == xml) {
        entry.to_xml(text, time);
    } else {
        text << (file.count != 0 ? ",\n  " : "\n  ");
        entry.to_json(text, time);
    }
    text << file.tail();
    if (const int error = put(file.fd, file.end, text.view(), file.tail()); error != 0) {
        file.lost_cause = error;
        return false;
    }
    if (++file.count == 0) {
        file.count = 1;
    }
    return true;
}

bool log::append_lost(open_file& file, const std::string& time) {
    if (file.lost == 0) {
        return true;
    }
    log_entry line(log_entry::warn, 0);
    line.message << file.lost
                 << (file.lost == 1 ? " log entry lost, the log file could not take it: "
                                    : " log entries lost, the log file could not take them: ")
                 << cause_text(file.lost_cause);
    if (!append(file, line, time)) {
        return false;
    }
    file.lost = 0;
    return true;
}

bool log::write(const log_entry& entry) {
    if (entry.level > threshold_) {
        return false;
    }
    const std::string time = now_text();
    {
        std::lock_guard lock(mutex_);
        if (file_ && file_->fd >= 0) {
            if (write_head(*file_) && append_lost(*file_, time) && append(*file_, entry, time)) {
                return true;
            }
            // Told in the file once it takes entries again; the host hears of the entry now.
            ++file_->lost;
            file_->lacks_entries = true;
        }
    }
    const std::string text = entry.message.str();
    return service_log(entry.level, text.c_str(), entry.code);
}

// Never destroyed: threads nobody joins may still log while the process exits, after the
// destructors of statics have run. Nothing is lost, since every entry is written as it comes,
// and the file closes with the process.
log& log::system_log() {
    static log& instance = *new log(log_entry::debug);
    return instance;
}

bool log::service_log(log_entry::severity level, const char* text, int code) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    const auto callback = veltra::logger_callback_fn.get();
    if (callback == nullptr) {
        return false;
    }
    return callback(static_cast<int>(level), text, code) == 0;
}

::QTX::veltra::open_descriptor open_for_log(const ::QTX::veltra::held_name& name,
                                            std::string& why) {
    using ::QTX::veltra::open_descriptor;
    if (name.leaf.empty()) {
        why = cause_text(EISDIR);
        return open_descriptor();
    }
    if (name.facts && S_ISFIFO(name.facts->st_mode)) {
        why = ::QTX::veltra::irregular_refusal(S_IFIFO);
        return open_descriptor();
    }
    const int flags =
        O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (name.facts ? 0 : O_CREAT | O_EXCL);
    open_descriptor fd(::openat(name.folder.get(), name.leaf.c_str(), O_RDWR | flags, kLogMode));
    if (!fd.is_open() && errno == EACCES) {
        fd = open_descriptor(
            ::openat(name.folder.get(), name.leaf.c_str(), O_WRONLY | flags, kLogMode));
    }
    if (!fd.is_open()) {
        const int error = errno;
        why = error == ELOOP || error == EEXIST ? "the file was replaced while it was opened"
                                                : open_refusal(error);
        return fd;
    }
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0) {
        why = cause_text(errno);
        return open_descriptor();
    }
    if (name.facts && (facts.st_dev != name.facts->st_dev || facts.st_ino != name.facts->st_ino)) {
        why = "the file was replaced while it was opened";
        return open_descriptor();
    }
    return fd;
}

} // namespace QTX::log
