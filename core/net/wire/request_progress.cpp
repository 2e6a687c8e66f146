#include "net/wire/request_progress.hpp"

#include "net/wire/received_count.hpp"

#include <sys/ioctl.h>

namespace QTX::io {

namespace {

// Bytes received that the program has not read yet.
std::uint64_t unread(int descriptor) {
    int waiting = 0;
    return ::ioctl(descriptor, FIONREAD, &waiting) == 0 && waiting > 0
               ? static_cast<std::uint64_t>(waiting)
               : 0;
}

} // namespace

void request_progress::wait(int descriptor, clock::time_point now) {
    const auto received = kernel_bytes_received(descriptor).value_or(0);
    const auto waiting = unread(descriptor);
    at_start_ = received >= waiting ? received - waiting : 0;
    last_ = received;
    moved_at_ = now;
    waiting_ = true;
}

bool request_progress::stalled(int descriptor, clock::time_point now, clock::duration limit) {
    if (!waiting_) {
        return false;
    }
    const auto received = kernel_bytes_received(descriptor);
    if (!received) {
        return false;
    }
    // Bytes the program has not read yet (its thread was busy, say with another client's chunk)
    // are its own delay, not the client's: the client's silence counts from when all is read.
    if (*received != last_ || unread(descriptor) > 0) {
        last_ = *received;
        moved_at_ = now;
        return false;
    }
    return last_ != at_start_ && now - moved_at_ >= limit;
}

} // namespace QTX::io
