#include "vcoreapi.h"

#include "foundation/log_line.hpp"
#include "foundation/logger_callback.hpp"
#include "manager/console_client/console_thread.hpp"
#include "manager/core.hpp"
#include "manager/sdk/open_file.hpp"
#include "services/register_services.hpp"

#include <cstdint>
#include <exception>
#include <iostream>
#include <new>

namespace {

using QTX::veltra::vcoreapi_context;

std::string text_or_empty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Where the open-file call finds the console service of the core on this machine.
constexpr std::uint32_t kConsolePort = 32075;

int status(bool ok) {
    return ok ? 0 : -1;
}

// Nothing may unwind into a C caller.
template <typename Fn> int guarded(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::exception& e) {
        QTX::log::log_line(QTX::log::log_entry::error, "unhandled exception, ", e.what());
    } catch (...) {
        QTX::log::log_line(QTX::log::log_entry::error, "unknown exception");
    }
    return -1;
}

} // namespace

extern "C" {

void* vcoreapi_create(const char* data_path) {
    try {
        return new vcoreapi_context(text_or_empty(data_path));
    } catch (...) {
        // A handle is never null: without memory for one there is nothing sensible to return.
        std::terminate();
    }
}

void vcoreapi_destroy(void* handle) {
    guarded([&] {
        delete static_cast<vcoreapi_context*>(handle);
        return 0;
    });
}

int vcoreapi_init(const char* working_folder) {
    return guarded([&] { return status(vcoreapi_context::init(text_or_empty(working_folder))); });
}

int vcoreapi_run(void* handle, const char* script, int async) {
    if (handle == nullptr) {
        return -1;
    }
    return guarded([&] {
        // The service command finds the services by name from the start-up script on.
        QTX::veltra::register_services();
        return status(
            static_cast<vcoreapi_context*>(handle)->run(text_or_empty(script), (async & 1) != 0));
    });
}

int vcoreapi_stop(void* handle) {
    if (handle == nullptr) {
        return -1;
    }
    return guarded([&] { return status(static_cast<vcoreapi_context*>(handle)->stop()); });
}

void vcoreapi_set_log_callback(int (*callback)(int, const char*, int)) {
    QTX::veltra::logger_callback_fn.set(callback);
}

int vcoreapi_set_discover_callback(void* handle, void (*callback)(const char*, void*), void* user) {
    if (handle == nullptr) {
        return 0;
    }
    guarded([&] {
        std::function<void(const char*)> wrapped;
        if (callback != nullptr) {
            wrapped = [callback, user](const char* host) { callback(host, user); };
        }
        static_cast<vcoreapi_context*>(handle)->set_discover_callback(std::move(wrapped));
        return 0;
    });
    return 0;
}

int vcoreapi_run_console(const char* address, int verbose) {
    // No address is the default address.
    return guarded([&] {
        return status(QTX::veltra::console_thread::run_standalone_thread(text_or_empty(address),
                                                                         (verbose & 1) != 0));
    });
}

int vcoreapi_run_open_file(const char* filename, int verbose) {
    return guarded([&] {
        return QTX::veltra::run_open_file(filename, (verbose & 1) != 0, kConsolePort, std::cerr);
    });
}

} // extern "C"
