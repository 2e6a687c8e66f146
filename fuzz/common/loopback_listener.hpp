#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzz {

// The harness cannot go on: says why, then ends the run as a crash would.
[[noreturn]] inline void harness_failure(const char* what) {
    std::fprintf(stderr, "fuzz harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// For a helper thread of a target: the fuzzer's own signals (its time-out alarm) go to the thread
// that runs the input, never into this thread's system calls.
inline void block_signals_in_this_thread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// recv that resumes after a signal.
inline ssize_t receive(int fd, char* buffer, std::size_t size) {
    ssize_t n = 0;
    do {
        n = ::recv(fd, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads until the peer ends its stream or fails, so that it never meets a reset.
inline void drain(int fd) {
    char piece[4096];
    while (receive(fd, piece, sizeof(piece)) > 0) {
    }
}

// A listening socket on 127.0.0.1 for the whole run, standing in for the peer a client talks to:
// each connection it takes is handed the input's bytes and then, mostly, the end of the stream.
class loopback_listener {
public:
    loopback_listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            harness_failure("listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~loopback_listener() { ::close(fd_); }
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;

    std::uint16_t port() const { return port_; }

    // Takes the next connection (one the client has already made, or blocks for it).
    int accept() const {
        int fd = -1;
        do {
            fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            harness_failure("accept");
        }
        return fd;
    }

    // A plain client socket connected to this listener.
    int connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port_);
        if (fd < 0) {
            harness_failure("socket");
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return fd;
        }
        // A signal does not stop a connect: it goes on, and its outcome is waited for.
        pollfd p{fd, POLLOUT, 0};
        int error = errno;
        if (error == EINTR) {
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            socklen_t length = sizeof(error);
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        if (error != 0) {
            errno = error;
            harness_failure("connect to loopback");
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
            if (n < 0 && errno == EINTR) {
                continue;
            }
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
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace fuzz
