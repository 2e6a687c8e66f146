#include "application.hpp"

#include "stop_on_signal.hpp"
#include "vcoreapi.h"

#include <syslog.h>

namespace veltra_cli {

namespace {

constexpr int kFailed = 3;
constexpr const char* kIdentity = "veltra-cli";

} // namespace

int application_log(int severity, const char* text, int /*code*/) {
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    int priority = 0;
    switch (severity) {
    case 0:
        priority = LOG_ERR;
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
    if (vcoreapi_init(working_folder.c_str()) != 0) {
        return kFailed;
    }
    void* handle = vcoreapi_create(data_folder.c_str());
    if (handle == nullptr) {
        return kFailed;
    }
    int result = kFailed;
    {
        const stop_on_signal stopper([handle] { vcoreapi_stop(handle); });
        result = vcoreapi_run(handle, nullptr, 0) == 0 ? 0 : kFailed;
    }
    vcoreapi_destroy(handle);
    return result;
}

} // namespace veltra_cli
