#pragma once

// A TCP listener on 127.0.0.1 that is no unit: what a remote bus source meets when its address
// names the wrong port or the wrong program.

#include <cstdint>
#include <memory>
#include <thread>

namespace remote_unit_test {

enum class peer_behaviour {
    // Takes no connection at all: its accept queue is full, so a new client's SYN is dropped.
    full_queue,
    // Accepts and never writes.
    silent,
    // Accepts and closes at once.
    hang_up,
    // Accepts and streams framed binary data, whatever it is sent.
    stream,
};

class plain_peer {
public:
    explicit plain_peer(peer_behaviour behaviour);
    ~plain_peer();
    plain_peer(const plain_peer&) = delete;
    plain_peer& operator=(const plain_peer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    struct io;
    std::unique_ptr<io> io_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace remote_unit_test
