#include "application.hpp"

#include "stop_on_signal.hpp"
#include "vcoreapi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace veltra_cli {

namespace {

constexpr int kFailed = 3;
constexpr int kForced = 4;
// How long the core may take to stop after the first termination signal. Its stop ends any Lua
// chunk at the next instruction and stops a recording from the signal's own thread, well within
// this; only work held inside a C function (a pattern that backtracks for minutes, a child
// process) can outlast it.
constexpr std::chrono::seconds kStopDeadline{10};
constexpr const char* kIdentity = "veltra-cli";
// Enough for every service at its connection cap at once, and far below what would make a
// descriptor table costly.
constexpr rlim_t kDescriptorsWanted = 65536;

// Each service may hold up to its connection cap of sockets, and the usual soft limit (1,024) is
// no more than one such cap: one busy port could leave HTTP and the console without a
// descriptor. The hard limit is what the administrator allows the service.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted = std::min(limit.rlim_max, kDescriptorsWanted);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Nothing to do: with a handler in place a write past the file size limit fails with EFBIG, which
// its writer reports as it reports a full disk (a recording stops and keeps its stream, an export
// or a save fails naming the file), where the signal's default action ended the whole service. A
// handler, unlike SIG_IGN, is not handed on to the programs a chunk starts.
void on_file_size_limit(int /*signal_number*/) {}

void survive_file_size_limit() {
    struct sigaction action {};
    action.sa_handler = on_file_size_limit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);
}

// Ends the process without running anything of the core's: its threads may be the very ones
// that hang. A recording was already stopped and its stream handed to the file by the stop the
// first signal began, unless that stop is what hangs; then the stream holds what its own thread
// handed to the file, at least once a second.
[[noreturn]] void end_by_force(stop_on_signal::forced reason) {
    const std::string text =
        reason == stop_on_signal::forced::deadline
            ? "the service had not stopped " + std::to_string(kStopDeadline.count()) +
                  " s after the signal, ended by force"
            : std::string("a second signal before the service stopped, ended by force");
    application_log(0, text.c_str(), 0);
    ::_exit(kForced);
}

// The errors the core handed over while it had no log file of its own: the start-up logs to the
// file only once the script has opened it, so what ends a start before that (a script that does
// not compile, a data folder that cannot be used or that another process holds) would otherwise
// reach syslog alone, which many machines do not have. A failed run prints them on stderr.
class early_errors {
public:
    void add(const char* text) {
        std::lock_guard lock(mutex_);
        if (lines_.size() < kKept) {
            lines_.emplace_back(text);
        }
    }
    void print() {
        std::lock_guard lock(mutex_);
        for (const std::string& line : lines_) {
            std::fprintf(stderr, "%s: %s\n", kIdentity, line.c_str());
        }
        std::fflush(stderr);
    }

private:
    // The first ones say why; what follows is their consequence.
    static constexpr std::size_t kKept = 32;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

early_errors& unlogged_errors() {
    static early_errors errors;
    return errors;
}

// The core's own line keeps its folder text empty when entering fails; the user needs the folder
// and the cause, which entering it once more tells.
void print_working_folder_failure(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int cause = fd < 0 ? errno : 0;
    if (fd >= 0) {
        ::close(fd);
    }
    std::fprintf(stderr, "%s: cannot enter the working folder \"%s\"%s%s\n", kIdentity,
                 folder.c_str(), cause != 0 ? ": " : "", cause != 0 ? std::strerror(cause) : "");
    std::fflush(stderr);
}

} // namespace

int application_log(int severity, const char* text, int /*code*/) {
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    int priority = 0;
    switch (severity) {
    case 0:
        priority = LOG_ERR;
        unlogged_errors().add(text);
        break;
    case 1:
        priority = LOG_WARNING;
        break;
    case 2:
        priority = LOG_INFO;
        break;
    default:
        return -1;
    }
    // Opened and closed per line: the core logs from several threads and this keeps no state.
    ::openlog(kIdentity, LOG_CONS, LOG_DAEMON);
    ::syslog(priority, "%s", text);
    ::closelog();
    return 0;
}

int run_application(const std::string& data_folder, const std::string& working_folder) {
    vcoreapi_set_log_callback(application_log);
    raise_descriptor_limit();
    survive_file_size_limit();
    if (vcoreapi_init(working_folder.c_str()) != 0) {
        unlogged_errors().print();
        print_working_folder_failure(working_folder);
        return kFailed;
    }
    void* handle = vcoreapi_create(data_folder.c_str());
    if (handle == nullptr) {
        unlogged_errors().print();
        return kFailed;
    }
    int result = kFailed;
    {
        const stop_on_signal stopper([handle] { vcoreapi_stop(handle); }, end_by_force,
                                     kStopDeadline);
        result = vcoreapi_run(handle, nullptr, 0) == 0 ? 0 : kFailed;
    }
    vcoreapi_destroy(handle);
    if (result == kFailed) {
        unlogged_errors().print();
    }
    return result;
}

} // namespace veltra_cli
