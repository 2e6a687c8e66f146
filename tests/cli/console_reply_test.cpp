// What a piped console request's reply makes of the exit code, against a stand-in console
// service that answers as it is told: any reply but one that is done fails the request.
#include "cli/cli_process.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using cli_test::cli_path;
using cli_test::cli_process;

constexpr std::chrono::seconds kConsoleReplyBound{60};

std::string framed(const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                    static_cast<char>(size >> 8), static_cast<char>(size)};
    return out + payload;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits (bounded) for the descriptor to be readable.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConsoleReplyBound).count())) ==
           1;
}

// Reads one framed request whole, bounded.
bool read_request(int fd) {
    std::string got;
    while (got.size() < 4 ||
           got.size() < 4 + ((std::uint32_t{static_cast<unsigned char>(got[0])} << 24) |
                             (std::uint32_t{static_cast<unsigned char>(got[1])} << 16) |
                             (std::uint32_t{static_cast<unsigned char>(got[2])} << 8) |
                             std::uint32_t{static_cast<unsigned char>(got[3])})) {
        char buffer[4096];
        if (!readable(fd)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// A console service on a loopback port of its own for one client: it greets as the console
// does, takes the request whole, sends the reply given (a framed payload; none ends the
// connection instead) and closes.
class stand_in_console {
public:
    explicit stand_in_console(std::optional<std::string> reply) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        serving_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
    }
    ~stand_in_console() {
        if (serving_.joinable()) {
            serving_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    stand_in_console(const stand_in_console&) = delete;
    stand_in_console& operator=(const stand_in_console&) = delete;

    int port() const { return port_; }

private:
    void serve(const std::optional<std::string>& reply) {
        if (!readable(listener_)) {
            return;
        }
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        if (send_all(client, framed("<service name=\"console\"/>")) && read_request(client) &&
            reply) {
            send_all(client, framed(*reply));
        }
        ::close(client);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread serving_;
};

TEST(console_reply, a_piped_request_fails_unless_its_reply_is_done) {
    const struct {
        const char* what;
        std::optional<std::string> reply;
        int code;
        const char* out;
        // What standard error holds; "lost" for the lost connection's line.
        const char* err;
    } cases[] = {
        {"done",
         std::string("\0"
                     "2\n",
                     3),
         0, "2\n", ""},
        {"an error",
         std::string("\1"
                     "boom\n"),
         255, "", "boom\n"},
        {"an incomplete chunk",
         std::string("\2"
                     "near <eof>\n"),
         255, "", "near <eof>\n"},
        {"a status of no known kind",
         std::string("\7"
                     "what\n"),
         255, "", "what\n"},
        {"an empty reply", std::string(), 255, "", "lost"},
        {"no reply", std::nullopt, 255, "", "lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stand_in_console service(c.reply);
        ASSERT_GT(service.port(), 0);
        const std::string address = "127.0.0.1:" + std::to_string(service.port());
        cli_process child({cli_path(), "-c", address}, {}, "return 2");
        EXPECT_EQ(child.wait(kConsoleReplyBound), c.code) << child.err();
        EXPECT_EQ(child.out(), c.out);
        EXPECT_EQ(child.err(), std::string(c.err) == "lost"
                                   ? "lost connection to console service, " + address + "\n"
                                   : std::string(c.err));
    }
}

} // namespace
