#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net_test {

// Listens on a port of every address for its life, so that no service of this machine can have
// it, as another program holding the port would; `number` is 0 when no port could be held.
class held_port {
public:
    held_port() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        number = ntohs(address.sin_port);
    }
    ~held_port() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    held_port(const held_port&) = delete;
    held_port& operator=(const held_port&) = delete;

    int number = 0;

private:
    int fd;
};

} // namespace net_test
