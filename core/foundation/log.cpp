#include "foundation/log.hpp"

#include "foundation/logger_callback.hpp"
#include "foundation/time_point.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QTX::log {

log::log(log_entry::severity threshold) : threshold_(threshold) {}

log::~log() = default;

namespace {

// Whether path is a regular file or can be made one; the cause when not. A FIFO in the log's place
// would hold the open until some reader came (the start-up and every thread that logs with it),
// and a device or a folder takes no document that grows entry by entry: neither is opened as the
// log. The look opens without waiting and, creating nothing but a missing file, truncates nothing.
bool can_be_log(const std::string& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    if (fd < 0) {
        why = errno == ENXIO ? "the file is a FIFO, not a regular file" : std::strerror(errno);
        return false;
    }
    struct stat facts {};
    const bool regular = ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode);
    ::close(fd);
    if (!regular) {
        why = "the file is not a regular file";
    }
    return regular;
}

} // namespace

bool log::open(const std::string& path, format fmt, std::string* why) {
    std::string cause;
    const bool usable_path = can_be_log(path, cause);
    std::lock_guard lock(mutex_);
    auto next = std::make_unique<open_file>();
    next->fmt = fmt;
    next->path = path;
    if (!usable_path) {
        if (why != nullptr) {
            *why = cause;
        }
        file_ = std::move(next);
        return false;
    }
    next->stream.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (next->stream.is_open()) {
        if (fmt == xml) {
            log_entry::init_xml(next->stream);
        } else {
            log_entry::init_json(next->stream);
        }
        next->stream.flush();
    }
    const bool usable = next->stream.is_open() && next->stream.good();
    if (!usable && why != nullptr) {
        *why =
            next->stream.is_open() ? "its first bytes could not be written" : "it cannot be opened";
    }
    file_ = std::move(next); // the previous file closes here, complete as it stands
    return usable;
}

bool log::close() {
    std::unique_ptr<open_file> closing;
    {
        std::lock_guard lock(mutex_);
        closing = std::move(file_);
    }
    if (!closing) {
        return false;
    }
    const bool was_good = closing->stream.good();
    closing->stream.close();
    return was_good && !closing->stream.fail();
}

std::string log::path() const {
    std::lock_guard lock(mutex_);
    return file_ && file_->stream.is_open() ? file_->path : std::string();
}

bool log::append(open_file& file, const log_entry& entry, const std::string& time) {
    std::ofstream& stream = file.stream;
    if (file.fmt == xml) {
        stream.seekp(-static_cast<std::streamoff>(detail::xml_log_tail.size()), std::ios::end);
        entry.to_xml(stream, time);
        stream << detail::xml_log_tail;
    } else {
        stream.seekp(-static_cast<std::streamoff>(detail::json_log_tail.size()), std::ios::end);
        stream << (file.count != 0 ? ",\n  " : "\n  ");
        entry.to_json(stream, time);
        stream << detail::json_log_tail;
    }
    stream.flush();
    if (!stream.good()) {
        return false;
    }
    if (++file.count == 0) {
        file.count = 1;
    }
    return true;
}

bool log::write(const log_entry& entry) {
    if (entry.level > threshold_) {
        return false;
    }
    const std::string time = ::QTX::format::systime_to_string(std::chrono::system_clock::now());
    {
        std::lock_guard lock(mutex_);
        // A stream that failed once (full disk, file gone) would leave a broken document; its
        // entries go to the callback instead, so they are not silently lost.
        if (file_ && file_->stream.is_open() && file_->stream.good() &&
            append(*file_, entry, time)) {
            return true;
        }
    }
    const std::string text = entry.message.str();
    return service_log(entry.level, text.c_str(), entry.code);
}

// Never destroyed: threads nobody joins may still log while the process exits, after the
// destructors of statics have run. Nothing is lost, since every entry is flushed as it is
// written, and the file closes with the process.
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

} // namespace QTX::log
