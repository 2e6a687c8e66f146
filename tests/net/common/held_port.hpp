#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace net_test {

// Listens on a port the system picks for its life, so that no service of this machine can have
// it, as another program holding the port would. It accepts nothing by itself: the kernel
// completes up to its backlog of connections all the same. `number` is 0 when no port could be
// held.
class held_port {
public:
    // Every address by default; loopback for a stand-in that only this machine should reach.
    explicit held_port(in_addr_t host = INADDR_ANY)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(host);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        number = ntohs(address.sin_port);
    }
    ~held_port() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    held_port(const held_port&) = delete;
    held_port& operator=(const held_port&) = delete;

    int fd() const { return fd_; }
    // host:port on loopback, as a client of this machine names it.
    std::string address() const { return "127.0.0.1:" + std::to_string(number); }

    int number = 0;

private:
    int fd_;
};

} // namespace net_test
