/*
 * Plays the service side of the framed protocol for tests: a listener on a loopback port picked by
 * the system takes one connection and hands it to a script on its own thread. console_script
 * builds such a script from the send and read helpers: it greets, then records and answers frames
 * until the peer leaves or no answer is given. What a script records belongs to its thread until
 * join returns.
 */
#include "manager/clients/stand_in_service.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace manager_test {

namespace {

// Waits for the descriptor to be readable within the time left before `deadline`.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // poll takes a negative time-out as no limit, so an expired deadline has to end here.
    if (left.count() <= 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

} // namespace

stand_in_service::stand_in_service(script run) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero at bind, which lets the system choose a free one; getsockname then
    // reads it back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // No thread runs in this case, so join has nothing to do and the destructor closes the
        // listener if there is one.
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, run = std::move(run)] {
        // The limit lets join return even when nobody connects.
        if (!readable(listener_, std::chrono::steady_clock::now() + kWait)) {
            return;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        run(fd);
        ::close(fd);
    });
}

stand_in_service::~stand_in_service() {
    // The thread uses listener_, so it has to end before the descriptor is closed.
    join();
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

void stand_in_service::join() {
    // Lets the destructor call join again after a test already did.
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string stand_in_service::frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    // High byte first: "hello" becomes 00 00 00 05 and the five letters.
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + payload;
}

bool stand_in_service::send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE could end the test process.
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string stand_in_service::read_bytes(int fd, std::size_t count,
                                         std::chrono::milliseconds limit) {
    // One deadline covers the whole read, however many blocks it takes.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (out.size() < count && readable(fd, deadline)) {
        char block[4096];
        // Never asks for more than is still wanted, so the next frame stays in the socket.
        const auto n = ::recv(fd, block, std::min(sizeof block, count - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.append(block, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> stand_in_service::read_frame(int fd, std::chrono::milliseconds limit) {
    const std::string header = read_bytes(fd, 4, limit);
    if (header.size() != 4) {
        return std::nullopt;
    }
    // Unsigned, because a signed 0xff would be widened to a huge value and spoil the length.
    const auto* b = reinterpret_cast<const unsigned char*>(header.data());
    const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                               (std::size_t{b[2]} << 8) | std::size_t{b[3]};
    // The payload gets a fresh time limit. A length of zero gives an empty string, not nullopt.
    std::string payload = read_bytes(fd, length, limit);
    if (payload.size() != length) {
        return std::nullopt;
    }
    return payload;
}

refusing_port::refusing_port() {
    // Bound but never set to listen: connections are refused, while holding the socket keeps the
    // port from being given to others.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

refusing_port::~refusing_port() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string service_description(const std::string& kind) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service version=\"4.2.0\" name=\"" + kind +
           "\"/>";
}

std::string console_description() {
    return service_description("console");
}

std::string reply(char status, const std::string& text) {
    // The status is a raw byte, not a digit: reply(0, "1 opened\n") starts with a zero byte.
    return std::string(1, status) + text;
}

stand_in_service::script
console_script(std::function<std::optional<std::string>(const std::string&)> answer,
               std::vector<std::string>* requests) {
    return [answer = std::move(answer), requests](int fd) {
        if (!stand_in_service::send_all(fd, stand_in_service::frame(console_description()))) {
            return;
        }
        while (const auto request = stand_in_service::read_frame(fd)) {
            if (requests != nullptr) {
                // Recorded before answering, so a request that gets no answer is counted too.
                requests->push_back(*request);
            }
            const auto response = answer(*request);
            if (!response || !stand_in_service::send_all(fd, stand_in_service::frame(*response))) {
                return;
            }
        }
    };
}

} // namespace manager_test
