#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzz {

// A listening socket on 127.0.0.1 for the whole run, standing in for the peer a client talks to:
// each connection it takes is handed the input's bytes and then the end of the stream.
class loopback_listener {
public:
    loopback_listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
    }
    ~loopback_listener() { ::close(fd_); }
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;

    std::uint16_t port() const { return port_; }

    // Takes the next connection (one the client has already made, or blocks for it).
    int accept() const {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::abort();
        }
        return fd;
    }

    // Sends what the socket takes without waiting (every byte of an input of the run's length);
    // the peer may have gone, which is no error.
    static void send(int fd, std::span<const std::uint8_t> bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    // The same, then the end of the stream.
    static void send_and_end(int fd, std::span<const std::uint8_t> bytes) {
        send(fd, bytes);
        ::shutdown(fd, SHUT_WR);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace fuzz
