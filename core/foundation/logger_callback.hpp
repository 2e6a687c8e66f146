#pragma once

#include <atomic>

namespace QTX::veltra {

// The host's log sink: (severity, text, code) -> 0 when accepted.
using log_callback_t = int (*)(int severity, const char* text, int code);

// The process-wide holder of the host's log callback. A host may replace it while other threads
// log, so the pointer is held atomically; each call reads it once.
class logger_callback_holder {
public:
    constexpr logger_callback_holder() noexcept = default;
    logger_callback_holder(const logger_callback_holder&) = delete;
    logger_callback_holder& operator=(const logger_callback_holder&) = delete;

    void set(log_callback_t fn) noexcept { fn_.store(fn, std::memory_order_release); }
    log_callback_t get() const noexcept { return fn_.load(std::memory_order_acquire); }
    explicit operator bool() const noexcept { return get() != nullptr; }

private:
    std::atomic<log_callback_t> fn_{nullptr};
};

// Empty when the library is loaded; the C interface fills it.
extern logger_callback_holder logger_callback_fn;

} // namespace QTX::veltra
