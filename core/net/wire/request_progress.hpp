#pragma once

#include <chrono>
#include <cstdint>

namespace QTX::io {

// Whether a request that began to come stopped coming, for a protocol that reads one request at
// a time: the bytes the socket received in all, as the kernel counts them, against those at the
// request's start. A client that sends nothing between requests is idle, never stalled, however
// long it waits; one that sent part of a request and nothing more is stalled, whatever a read in
// progress took of it.
class request_progress {
public:
    using clock = std::chrono::steady_clock;

    // The protocol waits for its next request: what the socket received up to here, less what
    // waits unread, belongs to the requests before.
    void wait(int descriptor, clock::time_point now);
    // The request is whole: the protocol reads nothing until it waits again.
    void done() { waiting_ = false; }
    // Part of the request came, the program read all of it, and nothing more came for `limit`;
    // false while the kernel's counts cannot be had.
    bool stalled(int descriptor, clock::time_point now, clock::duration limit);

private:
    bool waiting_ = false;
    std::uint64_t at_start_ = 0;
    std::uint64_t last_ = 0;
    clock::time_point moved_at_{};
};

} // namespace QTX::io
