#include "net/common/private_network.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace QTX::test {

namespace {

std::string failed(const std::string& step) {
    return step + ": " + std::strerror(errno);
}

bool set_address(int fd, unsigned long request, const char* label, const char* text) {
    ifreq change{};
    std::strncpy(change.ifr_name, label, IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&change.ifr_addr);
    in->sin_family = AF_INET;
    return ::inet_pton(AF_INET, text, &in->sin_addr) == 1 && ::ioctl(fd, request, &change) == 0;
}

// The network mask of an address written with a prefix ("10.10.0.1/24"), a single address's
// without one; the address alone is left in `text`.
std::string mask_of(std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        return "255.255.255.255";
    }
    const int bits = std::stoi(text.substr(slash + 1));
    text.resize(slash);
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    in_addr out{htonl(mask)};
    char shown[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &out, shown, sizeof shown);
}

// The loopback interface up, then each address on it under a label of its own (an address of
// its own rather than a replacement of the first), each a network of one address unless a prefix
// says otherwise.
std::string set_up(const std::vector<std::string>& addresses) {
    if (::unshare(CLONE_NEWNET) != 0) {
        return failed("a network namespace of its own is not allowed here");
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failed("socket");
    }
    std::string error;
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
        error = failed("reading the loopback interface");
    } else if (lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
               ::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) {
        error = failed("bringing the loopback interface up");
    }
    for (std::size_t i = 0; i < addresses.size() && error.empty(); ++i) {
        const std::string label = "lo:" + std::to_string(i + 1);
        std::string address = addresses[i];
        const std::string mask = mask_of(address);
        if (!set_address(fd, SIOCSIFADDR, label.c_str(), address.c_str()) ||
            !set_address(fd, SIOCSIFNETMASK, label.c_str(), mask.c_str())) {
            error = failed("adding " + addresses[i]);
        }
    }
    ::close(fd);
    return error;
}

} // namespace

std::string in_private_network(const std::vector<std::string>& addresses,
                               const std::function<void()>& body) {
    std::string error;
    // A namespace entered by one thread is that thread's, and what it starts inherits it; the
    // test's own thread stays where it was.
    std::thread([&] {
        error = set_up(addresses);
        if (error.empty()) {
            body();
        }
    }).join();
    return error;
}

} // namespace QTX::test
