#include "vcoreapi.h"

#include "foundation/log_line.hpp"
#include "foundation/logger_callback.hpp"
#include "manager/console_client/console_thread.hpp"
#include "manager/core.hpp"
#include "manager/sdk/open_file.hpp"
#include "services/register_services.hpp"

#include <atomic>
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

// Calls into the host's callbacks in progress on this thread. A stop or destroy made from inside
// one must not wait for the core: the thread that called out may be one that the end of the run
// joins, or one holding a step of the run in the middle.
thread_local int callouts = 0;

class callout {
public:
    callout() noexcept { ++callouts; }
    ~callout() { --callouts; }
    callout(const callout&) = delete;
    callout& operator=(const callout&) = delete;
};

bool calling_out() noexcept {
    return callouts > 0;
}

std::atomic<QTX::veltra::log_callback_t> host_log_callback{nullptr};

int log_through_host(int severity, const char* message, int code) {
    const auto callback = host_log_callback.load(std::memory_order_acquire);
    if (callback == nullptr) {
        return -1;
    }
    const callout marked;
    return callback(severity, message, code);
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
        auto* context = static_cast<vcoreapi_context*>(handle);
        if (context != nullptr && calling_out()) {
            // The run this callback belongs to may be this very handle's: freeing it here would
            // free it under its own thread. The host destroys it later from a thread of its own.
            context->ask_to_stop();
            return 0;
        }
        delete context;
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
    return guarded([&] {
        auto* context = static_cast<vcoreapi_context*>(handle);
        return status(calling_out() ? context->ask_to_stop() : context->stop());
    });
}

void vcoreapi_set_log_callback(int (*callback)(int, const char*, int)) {
    host_log_callback.store(callback, std::memory_order_release);
    QTX::veltra::logger_callback_fn.set(callback != nullptr ? &log_through_host : nullptr);
}

int vcoreapi_set_discover_callback(void* handle, void (*callback)(const char*, void*), void* user) {
    if (handle == nullptr) {
        return 0;
    }
    guarded([&] {
        std::function<void(const char*)> wrapped;
        if (callback != nullptr) {
            wrapped = [callback, user](const char* host) {
                const callout marked;
                callback(host, user);
            };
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
